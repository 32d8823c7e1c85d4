#pragma once
// The host's application windows for a client that lists, raises, minimises, closes and
// previews them; `TestWindows` stands in with fake windows when the host runs with test
// displays. Everything here runs on the main thread except the preview's picture work
// (checked in development builds where the shared window list and the fake windows are reached).
#include <QImage>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/host/capture/DisplayCatalog.h"
#include "kit/input/FocusFollow.h"
#include "kit/input/Geometry.h"
#include "kit/protocol/WindowAction.h"
#include "kit/protocol/WindowList.h"
#include "kit/protocol/WindowPreview.h"
#include "platform/DesktopEnvironment.h"
#include "platform/DesktopWindows.h"

namespace vzhost {

namespace HostWindows {

// One window as the window manager lists it, after the filter for ordinary application windows.
struct Seen {
  std::uint64_t id = 0;
  std::int32_t pid = 0;
  std::string title, app;
  zuzoze::Rect frame;
};

// The desktop's windows as the operations read them (main thread): the window manager's list,
// opened at the first use and kept, and, where the compositor tells its focused window among
// all of its own (the list knows only XWayland's), the desktop object that tells it.
class Desk {
 public:
  explicit Desk(std::shared_ptr<platform::DesktopEnvironment> desktop);
  // The caller's list, and no compositor asked (tests).
  explicit Desk(platform::DesktopWindows& windows);
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;
  // Null where there is no window list (no X display).
  platform::DesktopWindows* windows();
  // The desktop whose compositor tells the focused window; null where the list tells it.
  platform::DesktopEnvironment* focusTeller();

 private:
  const std::shared_ptr<platform::DesktopEnvironment> desktop_;
  std::unique_ptr<platform::DesktopWindows> own_;
  platform::DesktopWindows* windows_ = nullptr;
  bool opened_ = false;
};

// Nothing unless the window is an ordinary application window of at least 80 x 60 whose
// opacity, when set, is above 0.05.
std::optional<Seen> seen(const platform::DesktopWindow& window);
// The display the frame overlaps most (the earliest on ties); nothing when it meets none.
std::optional<std::uint32_t> display(const zuzoze::Rect& frame, const std::vector<HostDisplay>& displays);

// Each operation works on `desk` (nothing there when null), or on TestWindows with `test`.
std::vector<zuzoze::WindowInfo> list(const std::vector<HostDisplay>& displays, bool test,
                                     Desk* desk = nullptr);
std::optional<zuzoze::FocusFollow::Focus> focused(const std::vector<HostDisplay>& displays, bool test,
                                                  Desk* desk = nullptr);
// Raises and focuses the window; the display it lies on.
std::optional<std::uint32_t> raise(std::uint64_t id, const std::vector<HostDisplay>& displays, bool test,
                                   Desk* desk = nullptr);
// "done", "is not in the list", "needs a window list this desktop does not give", "has no close button" or "refused (...)".
std::string act(zuzoze::WindowAction::Kind kind, std::uint64_t id, const std::vector<HostDisplay>& displays, bool test,
                Desk* desk = nullptr);

}  // namespace HostWindows

// Fake windows, two on every test display that is not virtual. Process-wide state, main thread.
namespace TestWindows {
std::vector<zuzoze::WindowInfo> list(const std::vector<HostDisplay>& displays);
std::optional<std::uint32_t> focus(std::uint64_t id, const std::vector<HostDisplay>& displays);
bool act(zuzoze::WindowAction::Kind kind, std::uint64_t id, const std::vector<HostDisplay>& displays);
void next(const std::vector<HostDisplay>& displays);
// Back to the state the process starts with (for tests).
void reset();
}  // namespace TestWindows

namespace WindowPreviewer {
// A thumbnail of one window whose longest edge is at most `edge` pixels; the unavailable form
// (no picture, 0 x 0) when there is none. Main thread: `picture` and `answer` in one.
zuzoze::WindowPreview preview(std::uint64_t id, int edge, const std::vector<HostDisplay>& displays, bool test,
                              HostWindows::Desk* desk = nullptr);
// The thumbnail's picture, null when there is none. Main thread: it reads the windows.
QImage picture(std::uint64_t id, int edge, const std::vector<HostDisplay>& displays, bool test,
               HostWindows::Desk* desk = nullptr);
// The preview of a picture (JPEG); any thread.
zuzoze::WindowPreview answer(std::uint64_t id, const QImage& picture);
// JPEG at falling qualities until it is at most 40,000 bytes; at most 65,536 bytes or nothing.
std::optional<zuzoze::Bytes> jpeg(const QImage& image);
// The picture drawn over an opaque dark background.
QImage flattened(const QImage& image);
// The size of a w x h picture whose longest edge is brought down to `edge`, never enlarged.
std::pair<int, int> scaledSize(int width, int height, int edge);
}  // namespace WindowPreviewer

}  // namespace vzhost
