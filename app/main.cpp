// The one program. Every launch starts the host role; the client role starts when the launch
// asks for it, else on first use from the tray.
#include <signal.h>

#include <QApplication>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "app/CommandLine.h"
#include "app/InstanceGate.h"
#include "app/LaunchHandOff.h"
#include "app/client/ClientRole.h"
#include "app/client/common/PlimOptions.h"
#include "app/client/store/HostShortcuts.h"
#include "app/client/ui/ClientViews.h"
#include "app/client/ui/WaylandWindows.h"
#include "app/host/HostController.h"
#include "app/host/common/HostLog.h"
#include "app/host/common/HostOptions.h"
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

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// Either this launch becomes the running copy of its folder (nothing is returned; the gate then
// listens) or it hands over to the copy that runs and ends with the status returned.
std::optional<int> enterOrHandOver(vzapp::InstanceGate& gate, const std::vector<std::string>& arguments) {
  using namespace std::chrono_literals;
  // A copy started a moment ago holds the lock before it answers: it gets this long.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::optional<vzapp::HandOff> handOff;
  for (;;) {
    switch (gate.claim()) {
      case vzapp::InstanceGate::Claim::first:
        if (!gate.listen()) std::fprintf(stderr, "launch: %s\n", gate.error().c_str());
        return std::nullopt;
      case vzapp::InstanceGate::Claim::failed:
        std::fprintf(stderr, "launch: %s; later launches will not reach this copy\n", gate.error().c_str());
        return std::nullopt;
      case vzapp::InstanceGate::Claim::notOurs:
        std::fprintf(stderr, "launch: %s: Kuv Plim keeps its state and takes later launches only in a folder of "
                     "this user's own\n", gate.error().c_str());
        return 2;
      case vzapp::InstanceGate::Claim::running: break;
    }
    // A login launch, or the restart after an update that found a copy again, has nothing to add.
    const char* relaunch = std::getenv("VUZORUD_RELAUNCH");
    if (vzhost::LoginItem::launchedAtLogin() || (relaunch && std::string(relaunch) == "quiet")) {
      std::puts("launch: a copy already runs for this user; this launch ends");
      return 0;
    }
    if (!handOff) {
      handOff = vzapp::handOff(arguments);
      if (!handOff->error.empty()) {
        std::fprintf(stderr, "launch: %s\n", handOff->error.c_str());
        return 2;
      }
      if (!handOff->refused.empty()) {
        std::fprintf(stderr, "launch: a copy of Kuv Plim already runs for %s and cannot take %s from a later "
                     "launch: quit it first, or give this launch a --state folder of its own\n",
                     gate.socketPath().parent_path().c_str(), joined(handOff->refused).c_str());
        return 2;
      }
    }
    const auto socket = gate.socketPath().string();
    switch (gate.handOver(handOff->message)) {
      case vzapp::InstanceGate::Outcome::taken:
        std::puts("launch: the copy already running took this launch");
        return 0;
      case vzapp::InstanceGate::Outcome::refused:
        std::fprintf(stderr, "launch: the copy already running refused this launch\n");
        return 1;
      case vzapp::InstanceGate::Outcome::notOurs:
        std::fprintf(stderr, "launch: %s or the process answering on it is not this user's: nothing was sent\n",
                     socket.c_str());
        return 1;
      case vzapp::InstanceGate::Outcome::failed:
        std::fprintf(stderr, "launch: the copy already running did not answer on %s\n", socket.c_str());
        return 1;
      case vzapp::InstanceGate::Outcome::notYet:
        if (std::chrono::steady_clock::now() > deadline) {
          std::fprintf(stderr, "launch: a copy of Kuv Plim holds %s but does not answer on %s\n",
                       gate.socketPath().parent_path().c_str(), socket.c_str());
          return 1;
        }
        std::this_thread::sleep_for(100ms);  // and the lock again: that copy may have ended
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments as given: the toolkit takes some of its own out of what it is handed.
  const std::vector<std::string> arguments(argv, argv + argc);
  vzapp::hideSecrets(argc, argv);
  // Usage and version are answered before anything starts: no display, no state folder.
  switch (vzapp::query(arguments)) {
    case vzapp::Query::help: return std::fputs(vzapp::usage().c_str(), stdout) < 0;
    case vzapp::Query::version: return std::puts(vzapp::versionText().c_str()) < 0;
    case vzapp::Query::none: break;
  }
  if (const auto error = vzapp::linkFileError(arguments); !error.empty()) {
    std::fprintf(stderr, "launch: %s\n", error.c_str());
    return 2;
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
  // link opened from a browser lands in its client window. A one-shot mode runs on its own.
  const bool oneShot = vzapp::runsOnItsOwn(arguments);
  std::unique_ptr<vzapp::InstanceGate> gate;
  if (!oneShot) {
    gate = std::make_unique<vzapp::InstanceGate>(vzapp::InstanceGate::folderFor(arguments));
    gate->accepts = [](const std::vector<std::string>& message) { return vzapp::readHandOff(message).has_value(); };
    if (auto status = enterOrHandOver(*gate, arguments)) return *status;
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
  // One quit for the whole program, whichever role asks: each session ends with its bye first.
  vzclient::ClientRoleSlot client(arguments, [&host] { host->quit(); });
  host->onQuit = [&client] {
    if (auto* role = client.existing()) role->model().quit();
  };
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
  host->launch();
  // After the host's own first lines, and into its log file as well.
  vzhost::HostLog::shared().log(vzclient::wayland::describe(platform.toStdString(), env, choice.askedBy));
  if (!oneShot) client.launch(vzhost::LoginItem::launchedAtLogin());  // a login launch keeps the client closed
  if (shell) {
    if (host->options().showWindow) shell->showStatusWindow(false);
    if (client.existing()) shell->showClientWindow();
  }
  vzupdate::Updater::shared().start();
  if (gate)
    gate->setOnLaunch([&](const std::vector<std::string>& message) {
      const auto later = vzapp::readHandOff(message);
      if (!later) return;
      vzhost::HostLog::shared().log(std::string("launch: a later launch came here") + (later->link ? ", with a link" : ""));
      if (later->showWindow && shell) shell->showStatusWindow(false);
      if (!later->opensClient()) return;
      if (shell) shell->showClientWindow();
      client.get().model().takeLaunch(later->link, later->host, later->connectLast);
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
