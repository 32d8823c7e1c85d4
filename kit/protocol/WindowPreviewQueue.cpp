#include "kit/protocol/WindowPreviewQueue.h"

#include <algorithm>

namespace zuzoze {

namespace {
bool holds(const std::vector<std::uint64_t>& ids, std::uint64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}
}  // namespace

std::vector<std::uint64_t> WindowPreviewQueue::listChanged(std::span<const WindowInfo> windows) {
  titles_.clear();
  for (const auto& w : windows) titles_.emplace(w.id, w.title);  // the first title of an id wins
  std::erase_if(waiting_, [this](std::uint64_t id) { return !titles_.contains(id); });
  for (const auto& w : windows) {
    auto asked = asked_.find(w.id);
    if (asked != asked_.end() && asked->second == w.title) continue;
    if (holds(waiting_, w.id) || holds(unanswered_, w.id)) continue;
    waiting_.push_back(w.id);
  }
  return next();
}

std::vector<std::uint64_t> WindowPreviewQueue::answered(std::uint64_t id) {
  auto it = std::find(unanswered_.begin(), unanswered_.end(), id);
  if (it == unanswered_.end()) return {};
  unanswered_.erase(it);
  // Only for a request made before a reset: record the title it now has.
  if (auto title = titles_.find(id); title != titles_.end()) asked_.emplace(id, title->second);
  return next();
}

void WindowPreviewQueue::reset() {
  asked_.clear();
  waiting_.clear();
  titles_.clear();
}

std::vector<std::uint64_t> WindowPreviewQueue::next() {
  std::vector<std::uint64_t> out;
  while (unanswered_.size() < maxUnanswered && !waiting_.empty()) {
    const std::uint64_t id = waiting_.front();
    waiting_.erase(waiting_.begin());
    auto title = titles_.find(id);
    if (title == titles_.end()) continue;
    asked_[id] = title->second;
    unanswered_.push_back(id);
    out.push_back(id);
  }
  return out;
}

}  // namespace zuzoze
