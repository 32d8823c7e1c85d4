// The client window's start screen as the program builds it (the client's start view beside or
// above the host's panel, both full of long texts) at every window width from the smallest to
// 1920 px: every control lies inside its parent and the visible width, and no text is cut.
#include <gtest/gtest.h>

#include <QTest>

#include "app/client/ui/ClientViews.h"
#include "app/host/ui/AppShell.h"
#include "app/host/ui/StatusView.h"
#include "tests/app/client/model/ModelFixture.h"
#include "tests/app/host/FitCheck.h"
#include "tests/app/host/StatusRig.h"

using namespace vzhost;
using namespace zuzoze;

namespace {

struct StartScreen {
  vztest::StatusRig host;
  QTemporaryDir dir;
  std::unique_ptr<vzclient::PlimModel> model;
  std::unique_ptr<AppShell> shell;

  StartScreen() {
    vzclient::UserDefaults::useFile(dir.path() + "/client.conf");
    vzclient::PlimModel::Services s;
    s.link = std::make_shared<vztest::ScriptedLink>(std::make_shared<vzclient::ManualClock>());
    s.store = std::make_unique<vzclient::PlimStore>(dir.path().toStdString() + "/state", nullptr);
    for (const char* name : {"Studio", "The workshop computer in the back room, by the window"}) {
      SavedHost h;
      h.id = name;
      h.name = name;
      h.address = "127.0.0.1:1";
      s.store->paired(h);
    }
    s.session.makeSound = vztest::SessionFixture::quietSound;
    s.session.holdsWakeLock = false;
    model = std::make_unique<vzclient::PlimModel>(vzclient::PlimOptions{}, std::move(s));
    model->pair("not a link at all");  // the start view's message

    host.status(HostLinkStatus{.serviceConnected = false});  // running, still connecting: "Stop" shows
    host.updates.offered = UpdateOfferText{"1.5.12", ""};
    host.grant->set([](auto& s) {
      s.state = platform::ScreenPermission::State::failed;
      s.injects = false;
    });
    host.controller->refreshPermissions();
    host.link->paired = {{std::string(64, 'p'), "A laptop with a rather long name indeed", Timestamp{}}};
    host.link->changes->yield(host.link->paired);
    host.controller->pairing().received({std::string(64, 'a'), "Phone", "123456", Timestamp{}});
    host.controller->pairing().beginPairing();
    vztest::pumpEvents([&] {
      return host.controller->pairing().pairingLink() && !host.controller->pairing().pairedDevices().empty();
    });

    AppShell::Client client;
    client.content = [this](const AppShell::ClientStart& start) {
      return vzclient::makeClientWindowContent(*model, start.screen, start.versionLine);
    };
    shell = std::make_unique<AppShell>(*host.controller, host.updates, client, "/bin/true");
    shell->showClientWindow();
  }
  ~StartScreen() {
    shell.reset();
    model.reset();
    vzclient::UserDefaults::useFile({});
  }
  QWidget* window() { return shell->client(); }
  StartWithHostingPanel* screen() { return window()->findChild<StartWithHostingPanel*>(); }
  void resize(QSize size) {
    window()->resize(size);
    vztest::pumpEvents([&] { return window()->size() == size; });
    for (int pass = 0; pass < 3; ++pass) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
  }
};

TEST(StartScreen, FitsEveryWidthSideBySideAndStacked) {
  StartScreen s;
  ASSERT_TRUE(s.screen());
  ASSERT_TRUE(s.screen()->findChild<vzclient::StartView*>());
  ASSERT_TRUE(s.window()->findChild<QWidget*>("pairing.link"));
  const int smallest = s.window()->minimumWidth();
  std::vector<int> widths{StartWithHostingPanel::sideBySideWidth - 1, StartWithHostingPanel::sideBySideWidth};
  for (int w = smallest; w <= 1920; w += 20) widths.push_back(w);
  for (const int height : {s.window()->minimumHeight(), 900}) {
    for (const int width : widths) {
      s.resize({width, height});
      const auto problems = vztest::fitProblems(s.window());
      EXPECT_TRUE(problems.empty()) << width << "x" << height << ":\n" << testing::PrintToString(problems);
    }
  }
}

}  // namespace

namespace {

// Every Tab stop of the start screen looks different once it has the keyboard's focus.
TEST(StartScreen, EveryTabStopShowsItsFocus) {
  StartScreen s;
  s.resize({1152, 720});
  QApplication::setActiveWindow(s.window());
  ASSERT_TRUE(vztest::pumpEvents([&] { return s.window()->isActiveWindow(); }));
  std::vector<QWidget*> stops;
  for (QWidget* w = s.window()->nextInFocusChain(); w != s.window() && stops.size() < 200; w = w->nextInFocusChain())
    if (w->isVisibleTo(s.window()) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) stops.push_back(w);
  ASSERT_GT(stops.size(), 4u);
  std::vector<std::string> unmarked;
  for (QWidget* w : stops) {
    s.window()->setFocus(Qt::OtherFocusReason);
    QCoreApplication::processEvents();
    const QImage before = w->grab().toImage();
    w->setFocus(Qt::TabFocusReason);
    s.window()->setAttribute(Qt::WA_KeyboardFocusChange);  // as a Tab key press leaves it
    QCoreApplication::processEvents();
    if (!w->hasFocus() || w->grab().toImage() == before)
      unmarked.push_back(std::string(w->metaObject()->className()) + " " + w->objectName().toStdString() +
                         (w->hasFocus() ? "" : " (no focus)"));
  }
  EXPECT_TRUE(unmarked.empty()) << testing::PrintToString(unmarked);
}

}  // namespace
