#pragma once
// The host's sessions as the controller admits them: the main session, the extra-display
// sessions of its device, those that have not said hello yet, and every one not yet ended.
// Main thread only, like the controller that owns it (checked in development builds).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/host/session/StreamingSession.h"
#include "kit/protocol/ClientHello.h"

namespace vzhost {

class SessionRoster {
 public:
  static constexpr int maxExtras = 3;

  const std::shared_ptr<StreamingSession>& main() const { return main_; }
  const std::vector<std::shared_ptr<StreamingSession>>& extras() const { return extras_; }
  const std::vector<std::shared_ptr<StreamingSession>>& arriving() const { return arriving_; }
  std::size_t live() const { return live_.size(); }

  // A session connected; it waits for its hello.
  void arrive(const std::shared_ptr<StreamingSession>& session);
  bool isArriving(const std::shared_ptr<StreamingSession>& session) const;
  // Answers a hello: refused, an extra display of the main session's device, or the new main
  // session (the one before and its extras are closed).
  StreamingSession::Admission admit(const std::shared_ptr<StreamingSession>& session,
                                    const zuzoze::ClientHello& hello);
  void closeExtras(const std::string& reason);
  // Lets an ended session go; true when it was the main session, whose extras are closed.
  bool ended(const std::shared_ptr<StreamingSession>& session);
  // Whether an extra session streams the display.
  bool shownElsewhere(std::uint32_t display) const;

 private:
  std::shared_ptr<StreamingSession> main_;
  std::vector<std::shared_ptr<StreamingSession>> extras_;
  std::vector<std::shared_ptr<StreamingSession>> arriving_;
  // Every session not yet ended: the three above, and those closed but still ending.
  std::vector<std::shared_ptr<StreamingSession>> live_;
};

}  // namespace vzhost
