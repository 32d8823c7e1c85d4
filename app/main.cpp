// The one program. Every launch starts the host role; the client role starts when the launch
// asks for it (see launchClient below).
#include <signal.h>

#include <QApplication>
#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <memory>

#include "app/client/ClientRole.h"
#include "app/host/HostController.h"
#include "app/host/HostOptions.h"

namespace {

std::atomic<bool> stopAsked{false};

void askStop(int) { stopAsked = true; }

// The client role's launch, when the launch asks for it; null otherwise.
std::unique_ptr<vzclient::ClientRole> launchClient(QApplication& app) {
  std::vector<std::string> arguments;
  for (const auto& a : app.arguments()) arguments.push_back(a.toStdString());
  return vzclient::launchClientRole(arguments, [] { QCoreApplication::quit(); });
}

}  // namespace

int main(int argc, char** argv) {
  // The host role alone needs no windows: run on the offscreen platform unless told otherwise.
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);

  auto host = std::make_unique<vzhost::HostController>(vzhost::HostOptions::current());
  host->launch();
  auto client = launchClient(app);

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
  client.reset();
  host.reset();
  return status;
}
