#include "app/host/session/SessionRoster.h"

#include <algorithm>

#include "app/host/common/HostLog.h"
#include "base/ThreadRole.h"

namespace vzhost {

void SessionRoster::arrive(const std::shared_ptr<StreamingSession>& session) {
  VZ_MAIN_THREAD();
  arriving_.push_back(session);
  live_.push_back(session);
}

bool SessionRoster::isArriving(const std::shared_ptr<StreamingSession>& session) const {
  VZ_MAIN_THREAD();
  return std::find(arriving_.begin(), arriving_.end(), session) != arriving_.end();
}

StreamingSession::Admission SessionRoster::admit(const std::shared_ptr<StreamingSession>& session,
                                                 const zuzoze::ClientHello& hello) {
  VZ_MAIN_THREAD();
  std::erase(arriving_, session);
  if (hello.extraDisplay) {
    if (!session->admitsExtras || !main_ || main_->link()->peerID() != session->link()->peerID())
      return StreamingSession::Admission::refused("no session of this device to add a display to");
    if (extras_.size() > static_cast<std::size_t>(maxExtras - 1))
      return StreamingSession::Admission::refused("no more than " + std::to_string(maxExtras) +
                                                  " extra displays at once");
    extras_.push_back(session);
    hostLog("session: " + session->link()->peerName() + " added display " + std::to_string(*hello.extraDisplay) +
            " (" + std::to_string(extras_.size()) + " extra)");
    return StreamingSession::Admission::extra(*hello.extraDisplay);
  }
  if (main_) {
    hostLog("session: replacing " + main_->link()->peerName() + " with " + session->link()->peerName());
    main_->close("another device connected");
  }
  closeExtras("another device connected");
  main_ = session;
  return StreamingSession::Admission::main();
}

void SessionRoster::closeExtras(const std::string& reason) {
  VZ_MAIN_THREAD();
  auto taken = std::exchange(extras_, {});
  for (const auto& e : taken) e->close(reason);
}

bool SessionRoster::ended(const std::shared_ptr<StreamingSession>& session) {
  VZ_MAIN_THREAD();
  std::erase(live_, session);
  std::erase(arriving_, session);
  std::erase(extras_, session);
  if (session != main_) return false;
  main_.reset();
  closeExtras("the session they belong to ended");
  return true;
}

bool SessionRoster::shownElsewhere(std::uint32_t display) const {
  VZ_MAIN_THREAD();
  return std::any_of(extras_.begin(), extras_.end(), [display](const auto& e) { return e->extraDisplay() == display; });
}

}  // namespace vzhost
