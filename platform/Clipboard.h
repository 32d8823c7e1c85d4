#pragma once
// The system clipboard as text: the X11 CLIPBOARD selection, served and read by a connection
// and an event thread of its own (an X selection owner must answer other clients at any time).
// Every operation may be called from any thread; reads wait for the owner at most a second. On
// Wayland nothing waits: text() answers with what was read, a read starts in the background where
// none was made yet, and the change count grows once its text is in.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Handed out by the desktop object (DesktopEnvironment::clipboard), which keeps it open, so
  // that text it took stays offered after its user is gone.

  // Grows with every change of the clipboard's owner or content, ours included.
  virtual std::int64_t changeCount() = 0;
  // The type (target) names the content is offered as; empty when there is none.
  virtual std::vector<std::string> types() = 0;
  // The content as UTF-8 text; nothing when there is none, it is not text, or the owner fails.
  virtual std::optional<std::string> text() = 0;
  // Takes the clipboard with this UTF-8 text; the change count grows before this returns.
  virtual void setText(const std::string& text) = 0;
};

}  // namespace platform
