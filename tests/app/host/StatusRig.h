#pragma once
// A running host controller over a fake pairing link, with updates the test offers, for the
// tests of the host's status views and of the windows that hold them.
#include <QSettings>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/host/HostController.h"
#include "app/host/common/HostLog.h"
#include "app/host/ui/HostUpdates.h"
#include "tests/support/FakeDesktop.h"
#include "tests/support/FakeScreenPermission.h"
#include "tests/app/host/XServerGrant.h"
#include "tests/app/host/FakePairingLink.h"
#include "tests/app/host/Pump.h"
#include "tests/app/host/QuietSessions.h"
#include "tests/support/Peers.h"

namespace vztest {

struct StatusUpdates : vzhost::HostUpdates {
  std::optional<vzhost::UpdateOfferText> offered;
  bool busy = false;
  std::optional<std::string> failure;
  std::optional<vzhost::UpdateOfferText> offer() const override { return offered; }
  bool installing() const override { return busy; }
  std::optional<std::string> problem() const override { return failure; }
  std::string versionLine() const override { return "1.4 (build 77)"; }
};

struct StatusRig {
  TempDir dir;
  QSettings settings{(dir / "host.ini").c_str(), QSettings::IniFormat};
  std::shared_ptr<FakePairingLink> link = std::make_shared<FakePairingLink>();
  ManualTimers timers;
  StatusUpdates updates;
  std::unique_ptr<vzhost::HostController> controller;
  // The desktop's grant: standing, with input, until the test says otherwise.
  std::shared_ptr<platform::FakeScreenPermission> grant =
      std::make_shared<platform::FakeScreenPermission>(platform::FakeScreenPermission::Settings{.words = vztest::xServerWords()});

  explicit StatusRig(bool start = true, std::string serviceURL = "https://service.test", bool devLink = false) {
    using namespace vzhost;
    HostController::Environment env;
    env.makeLink = [this](const HostOptions&, const std::string&) { return link; };
    quietSessions(env);
    env.after = timers.after();
    env.mainDisplayBounds = [] { return zuzoze::Rect{0, 0, 640, 480}; };
    env.terminate = [] {};
    env.settings = &settings;
    env.desktop = std::make_shared<platform::FakeDesktop>(grant);
    HostOptions options;
    options.source = CaptureSourceKind::testPattern;
    options.serviceURL = serviceURL;
    options.useDevLink = devLink;
    controller = std::make_unique<HostController>(options, env);
    if (start) {
      controller->launch();
      pumpEvents([&] { return controller->isRunning(); });
    }
  }
  ~StatusRig() { vzhost::HostLog::shared().setOnLine(nullptr); }
  void status(zuzoze::HostLinkStatus s) {
    link->status_->yield(s);
    pumpEvents([&] { return controller->linkStatus() == s; });
  }
};

}  // namespace vztest
