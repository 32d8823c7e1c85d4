#pragma once
// The application's shell around both roles: the tray item with its menu (always there), the
// client window "Kuv Plim" (opened at launch unless the launch asks only for the host, and on
// request later) and the status window "Hosting This Computer" (on request, on each pairing request,
// and at launch with --show-window); the login item as an XDG autostart entry.
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/host/HostController.h"
#include "app/host/ui/HostMenu.h"
#include "app/host/ui/HostUpdates.h"
#include "app/host/ui/PairingPrompt.h"

namespace vzhost {

// The client window's open requests and state. Main thread.
class ClientWindow final : public QObject {
  Q_OBJECT

 public:
  std::int64_t requests() const { return requests_; }
  bool isOpen() const { return isOpen_; }
  // Asks for the window; a session put away resumes instead (`resumeStowed` answers true).
  void request();
  void opened(bool open);
  std::function<bool()> resumeStowed;

  // Whether the client window opens at launch: no plain argument (those the platform adds do
  // not count) or a client action asked for, not a quiet relaunch, not a login-item launch.
  static bool openAtLaunch(const std::vector<std::string>& arguments, bool clientAction, const char* relaunch,
                           bool loginLaunch);

 signals:
  void requested();
  void openChanged(bool open);

 private:
  std::int64_t requests_ = 0;
  bool isOpen_ = false;
};

// Registers this program to start at login: an XDG autostart entry whose launch is recognised
// by the VUZORUD_LOGIN_ITEM marker in its command.
namespace LoginItem {
inline constexpr const char* marker = "VUZORUD_LOGIN_ITEM";
// $XDG_CONFIG_HOME/autostart/vuzorud.desktop (~/.config when unset).
std::string entryPath();
bool enabled();
void set(bool on, const std::string& program);
// This process was started by the entry.
bool launchedAtLogin();
}  // namespace LoginItem

class AppShell final : public QObject {
  Q_OBJECT

 public:
  // What the shell gives the client window's content: its start screen, the client's start view
  // with the host's panel beside it, and the running version's line.
  struct ClientStart {
    std::function<QWidget*(QWidget* startView, QWidget* parent)> screen;
    std::string versionLine;
  };
  struct Client {
    // The client window's content (the client's screens); made once, when first shown.
    std::function<QWidget*(const ClientStart&)> content;
    std::function<std::vector<MenuServices::Shortcut>()> shortcuts;
    std::function<void(const std::string& id)> connect;
    std::function<void()> windowClosed;
  };

  AppShell(HostController& controller, HostUpdates& updates, Client client, std::string program);
  ~AppShell() override;

  // With `takeKeyboard` (opened from the menu) it becomes the active window; else (a launch
  // asked for it, a pairing request came) the keyboard stays where the user is typing.
  void showStatusWindow(bool takeKeyboard);
  void showClientWindow();
  ClientWindow& clientWindow() { return clientWindow_; }
  QWidget* statusWindow() const { return statusWindow_; }
  QWidget* client() const { return clientFrame_; }
  HostTrayIcon& tray() { return *tray_; }
  PairingPrompt& prompt() { return prompt_; }

 private:
  HostController& controller_;
  HostUpdates& updates_;
  Client client_;
  ClientWindow clientWindow_;
  PairingPrompt prompt_;
  std::unique_ptr<HostTrayIcon> tray_;
  QPointer<QWidget> statusWindow_;
  QPointer<QWidget> clientFrame_;
};

}  // namespace vzhost
