#include "app/client/session/SessionCore.h"

#include "app/QueuedWork.h"

#include <QCoreApplication>

#include "base/ThreadRole.h"
#include "base/Utf8.h"

namespace vzclient {

using namespace zuzoze;

SessionCore::SessionCore(std::shared_ptr<LinkSession> link, PlimOptions options, std::shared_ptr<PlimClock> clock,
                         std::optional<std::uint32_t> extraDisplay, bool stowed, std::function<void()> changed)
    : link_(std::move(link)),
      options_(std::move(options)),
      clock_(clock ? std::move(clock) : PlimClock::system()),
      extraDisplay_(extraDisplay),
      changed_(std::move(changed)),
      stowed_(stowed) {}

void SessionCore::addUntyped(std::string_view characters) {
  VZ_MAIN_THREAD();
  // The host's word: each well-formed character once, and no more than a notice can show.
  constexpr std::size_t most = 32;
  std::u32string kept;
  if (untyped_)
    for (std::size_t i = 0; i < untyped_->size();)
      if (auto c = base::decodeUtf8(*untyped_, i)) kept += *c;
  for (std::size_t i = 0; i < characters.size() && kept.size() < most;)
    if (auto c = base::decodeUtf8(characters, i); c && kept.find(*c) == std::u32string::npos) kept += *c;
  if (kept.empty()) return;
  std::string out;
  for (char32_t c : kept) base::appendUtf8(out, c);
  untyped_ = std::move(out);
}

void SessionCore::open(std::weak_ptr<void> keeper) {
  VZ_MAIN_THREAD();
  keeper_ = std::move(keeper);
  started_ = true;
}

void SessionCore::send(const ControlMessage& message) {
  VZ_MAIN_THREAD();
  if (!started_ || ended_) return;
  Bytes bytes;
  try {
    bytes = message.encoded();
  } catch (const std::exception&) {
    return;
  }
  // The link keeps the order of control messages; a failed send is not retried.
  link_->sendControl(std::move(bytes));
}

void SessionCore::sendDatagram(const DatagramMessage& message) {
  VZ_MAIN_THREAD();
  link_->sendDatagram(sequencer_.make(message).encoded());
}

SessionCore::Post SessionCore::poster() const {
  return [keeper = keeper_](std::function<void()> work) {
    vzapp::queueOnAppThread([keeper, work = std::move(work)] {
      // The session stays alive while its work runs, even when the work ends it.
      if (auto alive = keeper.lock()) work();
    });
  };
}

std::set<std::string> SessionCore::hostFeatures() const {
  VZ_MAIN_THREAD();
  if (!welcome_ || !welcome_->features) return {};
  return {welcome_->features->begin(), welcome_->features->end()};
}

bool SessionCore::hostHas(std::string_view feature) const {
  VZ_MAIN_THREAD();
  if (!welcome_ || !welcome_->features) return false;
  for (auto& f : *welcome_->features)
    if (f == feature) return true;
  return false;
}

std::optional<std::string> SessionCore::hostPlatform() const {
  VZ_MAIN_THREAD();
  if (options_.hostPlatformForTests) return options_.hostPlatformForTests;
  return welcome_ ? welcome_->platform : std::nullopt;
}

}  // namespace vzclient
