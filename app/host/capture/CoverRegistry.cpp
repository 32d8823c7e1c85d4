#include "app/host/capture/CoverRegistry.h"

#include <algorithm>
#include <mutex>

#include "app/host/common/MainActor.h"

namespace vzhost::CoverRegistry {

namespace {

std::mutex& lock() {
  static std::mutex m;
  return m;
}

// The rest, read and written with lock() held.
std::function<void()>& hook() {
  static std::function<void()> h;
  return h;
}

std::set<std::uint32_t>& ids() {
  static std::set<std::uint32_t> s;
  return s;
}

std::vector<std::weak_ptr<DisplayCaptureSource>>& sources() {
  static std::vector<std::weak_ptr<DisplayCaptureSource>> v;
  return v;
}

}  // namespace

void setCovers(std::set<std::uint32_t> windows) {
  std::lock_guard g(lock());
  ids() = std::move(windows);
}

std::set<std::uint32_t> covers() {
  std::lock_guard g(lock());
  return ids();
}

std::vector<std::shared_ptr<DisplayCaptureSource>> registeredSources() {
  std::lock_guard g(lock());
  std::vector<std::shared_ptr<DisplayCaptureSource>> live;
  auto& all = sources();
  std::erase_if(all, [](const auto& w) { return w.expired(); });
  for (auto& w : all)
    if (auto s = w.lock()) live.push_back(std::move(s));
  return live;
}

void registerSource(const std::shared_ptr<DisplayCaptureSource>& source) {
  bool covered;
  std::function<void()> call;
  {
    std::lock_guard g(lock());
    auto& all = sources();
    std::erase_if(all, [&](const auto& w) { return w.expired() || w.lock() == source; });
    all.push_back(source);
    covered = !ids().empty();
    call = hook();
  }
  if (covered && call) MainActor::queue(std::move(call));
}

void unregisterSource(const DisplayCaptureSource* source) {
  std::lock_guard g(lock());
  std::erase_if(sources(), [&](const auto& w) {
    auto s = w.lock();
    return !s || s.get() == source;
  });
}

void setSourceWhileCovered(std::function<void()> h) {
  std::lock_guard g(lock());
  hook() = std::move(h);
}

}  // namespace vzhost::CoverRegistry
