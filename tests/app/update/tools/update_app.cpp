// A stand-in for the application in the update process tests: the real updater, run
// from a bundle, with a shell whose facts come from the environment:
//   VZ_TEST_PUBLISHER_KEY  the publisher key the copy trusts (the build's own otherwise)
//   VZ_TEST_WINDOW=1       the client window is open
//   VZ_TEST_BUSY=1         a host session runs
//   VZ_TEST_INSTALL_NOW=1  the user installs as soon as an offer is known
// It prints the updater's log lines, quits as the host controller would after an install,
// and exits with status 3 after printing "problem: <text>" when an install fails.
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/update/Updater.h"

namespace {
bool flag(const char* name) {
  const char* v = std::getenv(name);
  return v && std::strcmp(v, "1") == 0;
}

class Shell : public vzupdate::UpdaterShell {
 public:
  std::string serviceURL() const override { return {}; }
  std::string defaultServiceURL() const override { return "https://default.example.invalid"; }
  std::optional<std::string> channelSetting() const override { return std::nullopt; }
  vzupdate::IdleFacts idleFacts() const override {
    vzupdate::IdleFacts f;
    f.clientWindowOpen = flag("VZ_TEST_WINDOW");
    f.hostSession = flag("VZ_TEST_BUSY");
    return f;
  }
  void log(const std::string& line) override {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  void quit() override { QCoreApplication::quit(); }
};
}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  Shell shell;
  vzupdate::UpdaterOptions options;
  if (const char* key = std::getenv("VZ_TEST_PUBLISHER_KEY")) options.publisherKey = key;
  vzupdate::Updater updater(&shell, options);
  QObject::connect(&updater, &vzupdate::Updater::problemChanged, [&] {
    if (!updater.problem()) return;
    std::printf("problem: %s\n", updater.problem()->c_str());
    std::fflush(stdout);
    QCoreApplication::exit(3);
  });
  if (flag("VZ_TEST_INSTALL_NOW")) {
    QObject::connect(&updater, &vzupdate::Updater::offerChanged, [&] {
      if (updater.offer()) updater.install(false);
    });
  }
  updater.start();
  return app.exec();
}
