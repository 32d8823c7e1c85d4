#pragma once
// The focused window on a wlroots compositor (sway and its kin): the compositor's foreign-toplevel
// list tells every program's windows, its own and XWayland's, which one is activated and the
// outputs each shows on, though not where a window's frame lies. The output is what following
// the window in use needs, so the activated window is told with its output's place and size as
// its frame. Read only while the sharing grant stands (see FocusedWindow.h).
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/FocusedWindow.h"
#include "platform/ScreenPermission.h"
#include "platform/linux/wayland/WaylandConnection.h"

namespace platform::wayland {

// The compositor's list, read on a queue and a thread of its own from open() until the object
// goes; its end tells the compositor to stop and waits for that (a second at most).
class ToplevelList {
 public:
  // Null with the reason when no compositor answers or it keeps no such list (`keepsNone`).
  static std::unique_ptr<ToplevelList> open(WaylandLink& link, std::string* why, bool* keepsNone = nullptr);
  virtual ~ToplevelList() = default;
  // The window activated last, framed by the first of its outputs that is known; nothing while
  // none is activated or its output is not told yet.
  virtual std::optional<FocusedWindow> focused() = 0;
  // The compositor ended the list or the connection: nothing more comes.
  virtual bool ended() = 0;
};

// The list while `grant` stands: a question while it stands starts reading (the answer comes at a
// later question), the grant's end stops it. A compositor found without the list is not asked
// again. Thread-safe; never waits for the compositor.
class GrantedToplevelFocus {
 public:
  GrantedToplevelFocus(std::shared_ptr<ScreenPermission> grant, std::shared_ptr<WaylandLink> link);
  ~GrantedToplevelFocus();
  GrantedToplevelFocus(const GrantedToplevelFocus&) = delete;
  GrantedToplevelFocus& operator=(const GrantedToplevelFocus&) = delete;

  std::optional<FocusedWindow> focused();
  // False once the compositor was found to keep no list; `why` says so.
  bool tells(std::string* why);
  // A list is being read now.
  bool reading();

 private:
  struct State;
  std::shared_ptr<ScreenPermission> grant_;
  std::shared_ptr<WaylandLink> link_;
  std::shared_ptr<State> state_;
  std::once_flag hooked_;
};

}  // namespace platform::wayland
