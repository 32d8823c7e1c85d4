#pragma once
// The session's clipboard sharing: the host's copies go into the local clipboard; a local copy
// goes to the host at a paste shortcut, or at the tick when the clipboard changed while the user
// works in this application. The echo guard keeps a copy from going back where it came from;
// concealed and transient data (passwords) stays here. Nothing moves while the session is put
// away or the client runs without clipboard sharing.
//
// Threads: main thread only.
// Ownership: the session's. It calls the core and the local clipboard.
#include <cstdint>
#include <functional>
#include <memory>

#include "app/client/session/SessionCore.h"
#include "kit/protocol/ClipboardSync.h"

namespace platform {
class Clipboard;
}

namespace vzclient {

class SessionClipboard {
 public:
  // `board` absent: no local clipboard. `applicationActive` absent: `userWorksHere` with the
  // application's windows.
  SessionClipboard(SessionCore& core, std::shared_ptr<platform::Clipboard> board,
                   std::function<bool()> applicationActive);

  // The host's copy.
  void receive(const zuzoze::ClipboardContent& content);
  // Offers the local clipboard to the host (a paste shortcut was pressed).
  void offer();
  // The tick's look: offers a local copy made since the last look, while the user works here.
  void watch();

  // Whether the user works in this application now: one of its windows is active, or it shows
  // no window at all (a headless client, run for the user who started it).
  static bool userWorksHere(bool aWindowIsActive, bool showsAWindow) { return aWindowIsActive || !showsAWindow; }

 private:
  SessionCore& core_;
  const std::shared_ptr<platform::Clipboard> board_;
  const std::function<bool()> applicationActive_;
  zuzoze::ClipboardSync sync_;
  std::int64_t seenCount_ = 0;  // the local clipboard's change count last seen
};

}  // namespace vzclient
