#pragma once
// The tray item's menu, from which both roles can always be reached: connecting to saved hosts
// and opening the client window; whether this computer can be reached, the connected device and
// a way to drop it, the picture source, pairing and the status window; a pending update, the
// version, the login item and Quit. Rebuilt from the controller's state whenever it changes.
// Main thread.
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/host/HostController.h"
#include "app/host/ui/HostUpdates.h"

namespace vzhost {

// What the menu reaches outside the host: the client role and the shell.
struct MenuServices {
  struct Shortcut {
    std::string id, name;
  };
  std::function<std::vector<Shortcut>()> shortcuts;
  std::function<void()> requestClientWindow;
  // Connects to the saved host with this id; nothing when none has it.
  std::function<void(const std::string& id)> connect;
  std::function<void()> openStatusWindow;
  std::function<bool()> loginItemEnabled;
  std::function<void(bool on)> setLoginItem;
};

class HostMenu final : public QObject {
  Q_OBJECT

 public:
  HostMenu(HostController& controller, HostUpdates& updates, MenuServices services);
  QMenu* menu() { return &menu_; }
  // Rebuilds the menu now (also done before it opens, and when what it shows changed).
  void rebuild();

  enum class IconState { idle, inUse, request };
  static IconState iconState(const HostController& controller);
  static QIcon icon(IconState state);

 private:
  // What the menu shows, in a form that compares; the login item is read as the menu opens.
  std::string shown() const;
  void refresh();

  HostController& controller_;
  HostUpdates& updates_;
  MenuServices services_;
  QMenu menu_;
  std::string shown_;
};

// The tray item: the menu above and an icon that follows the controller (a pairing request, a
// connected device, or neither).
class HostTrayIcon final : public QObject {
  Q_OBJECT

 public:
  HostTrayIcon(HostController& controller, HostUpdates& updates, MenuServices services);
  QSystemTrayIcon& tray() { return tray_; }
  HostMenu& menu() { return menu_; }

 private:
  HostController& controller_;
  HostMenu menu_;
  QSystemTrayIcon tray_;
};

}  // namespace vzhost
