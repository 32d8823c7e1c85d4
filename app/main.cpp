// The one program. Every launch starts the host role; the client role starts when the launch
// asks for it, else on first use from the tray.
#include <signal.h>

#include <QApplication>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/CommandLine.h"
#include "app/InstanceGate.h"
#include "app/client/ClientRole.h"
#include "app/client/HostShortcuts.h"
#include "app/client/PlimOptions.h"
#include "app/client/ui/ClientViews.h"
#include "app/client/ui/WaylandWindows.h"
#include "app/host/HostController.h"
#include "app/host/HostLog.h"
#include "app/host/HostOptions.h"
#include "app/host/ui/AppShell.h"
#include "app/host/ui/ShellUpdates.h"
#include "app/host/ui/StatusView.h"
#include "platform/Desktop.h"

namespace {

std::atomic<bool> stopAsked{false};

void askStop(int) { stopAsked = true; }

// What the shell's client window shows and offers. A hide of that window (stowing) is no
// close: the client window's content ends the session on a real close only.
vzhost::AppShell::Client clientWindowHooks(vzclient::ClientRoleSlot& client) {
  vzhost::AppShell::Client hooks;
  hooks.content = [&client](const vzhost::AppShell::ClientStart& start) -> QWidget* {
    return vzclient::makeClientWindowContent(client.get().model(), start.screen, start.versionLine);
  };
  hooks.shortcuts = [] {
    std::vector<vzhost::MenuServices::Shortcut> out;
    for (auto& e : vzclient::HostShortcuts::shared().entries()) out.push_back({e.id, e.name});
    return out;
  };
  hooks.connect = [&client](const std::string& id) { vzclient::connectTo(client.get().model(), id); };
  return hooks;
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments as given: the toolkit takes some of its own out of what it is handed.
  const std::vector<std::string> arguments(argv, argv + argc);
  // Usage and version are answered before anything starts: no display, no state folder.
  switch (vzapp::query(arguments)) {
    case vzapp::Query::help: return std::fputs(vzapp::usage().c_str(), stdout) < 0;
    case vzapp::Query::version: return std::puts(vzapp::versionText().c_str()) < 0;
    case vzapp::Query::none: break;
  }
  // With a display the shell shows its tray item and windows, on a Wayland desktop through the
  // compositor itself; without one (or with QT_QPA_PLATFORM=offscreen) the host runs headless.
  const auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  const auto choice = vzclient::wayland::choosePlatform(arguments, env);
  if (choice.error) {
    std::fprintf(stderr, "%s\n", choice.error->c_str());
    return 2;
  }
  // The desktop the host captures and drives: chosen before anything opens a display.
  const auto desktop = platform::chooseDesktop(vzhost::HostOptions::current().desktop, env);
  if (desktop.error) {
    std::fprintf(stderr, "%s\n", desktop.error->c_str());
    return 2;
  }
  platform::setDesktop(desktop);
  // A copy already running for this user (or this state folder) takes the launch: a pairing
  // link opened from a browser lands in its client window.
  auto gate = std::make_unique<vzapp::InstanceGate>(vzapp::InstanceGate::socketPath(arguments));
  if (gate->handOver(arguments)) {
    std::puts("launch: the copy already running took this launch");
    return 0;
  }
  if (!choice.platform.empty()) setenv("QT_QPA_PLATFORM", choice.platform.c_str(), 1);
  std::vector<std::string> toolkit = vzapp::toolkitArguments(arguments);
  std::vector<char*> toolkitArgv;
  for (auto& a : toolkit) toolkitArgv.push_back(a.data());
  toolkitArgv.push_back(nullptr);
  int toolkitArgc = int(toolkit.size());
  QApplication app(toolkitArgc, toolkitArgv.data());
  QApplication::setQuitOnLastWindowClosed(false);
  // The desktop entry's name: a Wayland desktop finds the windows' icon and name through it.
  QGuiApplication::setDesktopFileName("org.vuzorud.vuzorud");
  const QString platform = QGuiApplication::platformName();
  const bool windows = platform == "xcb" || platform.startsWith("wayland");
  // The client's options are read once, maybe first by the tray's host shortcuts: give them the arguments now.
  vzclient::PlimOptions::setProcessArguments(arguments);

  auto host = std::make_unique<vzhost::HostController>(vzhost::HostOptions::current());
  vzclient::ClientRoleSlot client(arguments, [] { QCoreApplication::quit(); });
  std::unique_ptr<vzhost::AppShell> shell;
  auto updates = std::make_unique<vzhost::ShellUpdates>(
      *host, vzupdate::Updater::shared(),
      vzhost::ShellUpdates::ClientFacts{.windowOpen = [&shell, &client] { return shell ? shell->clientWindow().isOpen() : client.existing() != nullptr; },
                                        .sessionStowed = [&client] { return client.existing() && client.existing()->model().stowed(); }});
  if (windows) {
    shell = std::make_unique<vzhost::AppShell>(*host, *updates, clientWindowHooks(client),
                                               QCoreApplication::applicationFilePath().toStdString());
    shell->clientWindow().resumeStowed = [&client] { return client.existing() && vzclient::resumeStowed(client.existing()->model()); };
  }
  else
    host->renderStatusSnapshot = [&updates](vzhost::HostController& c, const std::string& path) {
      return vzhost::renderStatusSnapshot(c, *updates, path);
    };
  vzhost::HostLog::shared().log(vzclient::wayland::describe(platform.toStdString(), env, choice.askedBy));
  host->launch();
  client.launch(vzhost::LoginItem::launchedAtLogin());  // a login launch keeps the client closed
  if (shell) {
    if (host->options().showWindow) shell->showStatusWindow();
    if (client.existing()) shell->showClientWindow();
  }
  vzupdate::Updater::shared().start();
  gate->listen([&](std::vector<std::string> later) {
    later.insert(later.begin(), arguments.front());
    const vzclient::PlimOptions options(later);
    vzhost::HostLog::shared().log(std::string("launch: a later launch came here") +
                                  (options.link ? ", with a link" : ""));
    if (shell) shell->showClientWindow();
    if (options.link) client.get().model().pair(*options.link);
  });

  // Ctrl-C and SIGTERM quit like the menu's Quit: the client gets its "bye" first.
  struct sigaction action {};
  action.sa_handler = askStop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  QTimer signalPoll;
  QObject::connect(&signalPoll, &QTimer::timeout, [&] {
    if (stopAsked.exchange(false)) host->quit();
  });
  signalPoll.start(100);

  const int status = app.exec();
  gate.reset();
  shell.reset();
  client.reset();
  updates.reset();
  host.reset();
  return status;
}
