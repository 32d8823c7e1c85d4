#pragma once
// What every part of a client session shares: the link with the outbox and the datagram
// numbering, the host's welcome (its features and platform), the session's options and clock,
// whether it shows an extra display, whether it is put away, the one-line notice and the
// change signal that the views follow.
//
// Threads: main thread only, except what `poster` returns, which any thread may call.
// Ownership: the session makes it first and drops it last; each part holds it by reference.
// It calls nothing of the parts: they call it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/client/common/PlimClock.h"
#include "app/client/common/PlimOptions.h"
#include "kit/input/Datagram.h"
#include "kit/link/LinkSession.h"
#include "kit/protocol/ControlMessage.h"

namespace vzclient {

class SessionCore {
 public:
  SessionCore(std::shared_ptr<zuzoze::LinkSession> link, PlimOptions options, std::shared_ptr<PlimClock> clock,
              std::optional<std::uint32_t> extraDisplay, bool stowed, std::function<void()> changed);
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  const std::shared_ptr<zuzoze::LinkSession>& link() const { return link_; }
  const PlimOptions& options() const { return options_; }
  PlimClock& clock() const { return *clock_; }
  const std::shared_ptr<PlimClock>& sharedClock() const { return clock_; }
  std::optional<std::uint32_t> extraDisplay() const { return extraDisplay_; }

  // The outbox is open from the session's start to its end. `keeper` is the session: a posted
  // work holds it while it runs.
  void open(std::weak_ptr<void> keeper);
  void shut() { ended_ = true; }
  bool started() const { return started_; }
  bool ended() const { return ended_; }
  // Into the outbox; dropped while it is not open, and when it cannot be encoded.
  void send(const zuzoze::ControlMessage& message);
  // Numbered by the session's sequencer, onto the link's datagram channel.
  void sendDatagram(const zuzoze::DatagramMessage& message);
  // Runs a work on the main thread if the session still exists then. Any thread may call it,
  // after the session is gone too, so a thread's callbacks capture it, never the core or a part.
  using Post = std::function<void(std::function<void()>)>;
  Post poster() const;

  void setWelcome(const zuzoze::HostWelcome& welcome) { welcome_ = welcome; }
  const std::optional<zuzoze::HostWelcome>& welcome() const { return welcome_; }
  std::set<std::string> hostFeatures() const;
  bool hostHas(std::string_view feature) const;
  // The test option's platform, else the welcome's.
  std::optional<std::string> hostPlatform() const;

  bool stowed() const { return stowed_; }
  void setStowed(bool stowed) { stowed_ = stowed; }

  // Set quietly: the caller publishes.
  void setNotice(std::optional<std::string> notice) { notice_ = std::move(notice); }
  const std::optional<std::string>& notice() const { return notice_; }
  // The characters the host could not type, each once (UTF-8), kept until the user has read them
  // (`setUntyped` with nothing). Shown, never logged: they may be part of a password.
  void addUntyped(std::string_view characters);
  void setUntyped(std::optional<std::string> characters) { untyped_ = std::move(characters); }
  const std::optional<std::string>& untyped() const { return untyped_; }

  // Tells the views that what they show changed.
  void publish() const {
    if (changed_) changed_();
  }

 private:
  const std::shared_ptr<zuzoze::LinkSession> link_;
  const PlimOptions options_;
  const std::shared_ptr<PlimClock> clock_;
  const std::optional<std::uint32_t> extraDisplay_;
  const std::function<void()> changed_;
  std::weak_ptr<void> keeper_;
  zuzoze::DatagramSequencer sequencer_;
  std::optional<zuzoze::HostWelcome> welcome_;
  std::optional<std::string> notice_;
  std::optional<std::string> untyped_;
  bool stowed_ = false;
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace vzclient
