#pragma once
// The host's displays and windows as the session knows them: the display list with a count of
// switches of the host's current display, the small display pictures with the widest width any
// view wants, the held display switcher, the host's window list with the picker's choice, and
// the host display shaped like this window (wanted here, reported by the host).
//
// Threads: main thread only.
// Ownership: the session's. It calls the core and the client model's display card.
#include <QImage>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/client/session/SessionCore.h"
#include "kit/protocol/ControlMessage.h"

namespace vzclient {

class SessionDisplays {
 public:
  // The client model's display card, which the held switcher shows; either may be absent.
  struct Card {
    std::function<bool()> shown;
    std::function<void(bool)> show;
  };

  SessionDisplays(SessionCore& core, Card card, bool virtualDisplayWanted);

  // --- the host's messages ---
  // Whether `list` moves the host's current display (never for the first list).
  bool switches(const zuzoze::DisplayList& list) const;
  // Counts a switch and forgets the pictures of displays no longer there.
  void take(const zuzoze::DisplayList& list);
  void takePreview(std::uint32_t display, QImage picture);
  void takeWindows(std::vector<zuzoze::WindowInfo> windows);
  void takeVirtualDisplay(const zuzoze::VirtualDisplayState& state);

  // --- displays ---
  const std::optional<zuzoze::DisplayList>& list() const { return displays_; }
  int displayChanges() const { return displayChanges_; }
  // Left to right, then top to bottom.
  std::vector<zuzoze::DisplayInfo> inOrder() const;
  void select(std::uint32_t display);
  // To the next (+1) or previous (-1) display in order, around the end.
  void step(int step);

  // --- display pictures: each user (a view's tag) wants a width or none ---
  const std::map<std::uint32_t, QImage>& previews() const { return previews_; }
  void setPreviews(std::optional<std::int64_t> width, const std::string& user);
  // Tells the host the widest width wanted (again after the welcome or a data-saver change).
  void sendPreviewRequest();

  // --- the held display switcher (Ctrl and Alt held) ---
  bool switcherOpen() const { return switcherOpen_; }
  std::optional<std::uint32_t> switcherPick() const { return switcherPick_; }
  // Opens on the current display when there are two displays or more.
  void openSwitcher();
  // Closes without a choice.
  void closeSwitcher();
  void stepSwitcher(int step);
  // Closes, switching to the display picked when the card showed it.
  void finishSwitcher();

  // --- host windows ---
  const std::vector<zuzoze::WindowInfo>& windows() const { return windows_; }
  std::optional<std::uint64_t> windowPick() const { return windowPick_; }
  void clearWindowPick();
  // The window picked, else the focused one, else the first.
  std::optional<std::uint64_t> pickedWindow() const;
  void stepWindowPick(int step);
  void selectWindow(std::uint64_t window);

  // --- a host display shaped like this window ---
  bool virtualDisplayWanted() const { return virtualDisplayWanted_; }
  bool virtualDisplayOn() const { return virtualDisplayOn_; }
  // False when it was wanted so already.
  bool setVirtualDisplayWanted(bool on);

 private:
  SessionCore& core_;
  const Card card_;
  std::optional<zuzoze::DisplayList> displays_;
  int displayChanges_ = 0;
  std::map<std::uint32_t, QImage> previews_;
  std::optional<std::int64_t> previewWidth_;  // the width asked of the host
  std::map<std::string, std::int64_t> previewUsers_;
  bool switcherOpen_ = false;
  std::optional<std::uint32_t> switcherPick_;
  std::vector<zuzoze::WindowInfo> windows_;
  std::optional<std::uint64_t> windowPick_;
  bool virtualDisplayWanted_ = false;
  bool virtualDisplayOn_ = false;
};

}  // namespace vzclient
