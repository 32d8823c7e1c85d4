// The host's status views and tray menu offscreen over a controller with a fake link: which
// sections show and in what order, the state words, the device lines, the link section's
// address rules, the menu's items, and a status snapshot whose QR code reads back as the link.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "app/host/common/HostLog.h"
#include "app/host/ui/AppShell.h"
#include "app/host/ui/HostMenu.h"
#include "app/host/ui/StatusPairing.h"
#include "app/host/ui/StatusSections.h"
#include "app/host/ui/StatusSessions.h"
#include "app/host/ui/StatusView.h"
#include "app/host/ui/UiStyle.h"
#include "kit/link/FakeLinkSession.h"
#include "tests/app/host/FitCheck.h"
#include "tests/app/host/StatusRig.h"
#include "tests/support/Peers.h"

// The file's own helpers, apart from those of the files it compiles with in a batch.
namespace status_views_test {

using namespace vzhost;
using namespace zuzoze;

namespace {

using vztest::pumpEvents;

using Rig = vztest::StatusRig;

// The visible sections of the status content, by their title, top to bottom.
std::vector<QString> sectionTitles(QWidget* content) {
  std::vector<QString> out;
  for (auto* section : content->findChildren<StatusSection*>(Qt::FindDirectChildrenOnly)) {
    if (section->isHidden()) continue;
    auto* first = section->layout()->itemAt(0);
    while (first && !first->widget() && first->layout()) first = first->layout()->itemAt(0);
    // A title with a button beside it sits in a row of its own: the row's first label.
    auto* title = first ? qobject_cast<QLabel*>(first->widget()) : nullptr;
    if (!title && first && first->widget()) title = first->widget()->findChild<QLabel*>();
    out.push_back(title ? title->text() : QString());
  }
  return out;
}

TEST(StatusViews, StatusContentShowsItsSectionsInOrderAndAddsRequestsAndUpdatesOnTop) {
  Rig rig;
  StatusContent content(*rig.controller, rig.updates);
  const std::vector<QString> base{"Link", "Connected device", "Capture", "Pairing", "Paired devices", "Permissions", "Log"};
  EXPECT_EQ(sectionTitles(&content), base);

  rig.controller->pairing().received({std::string(64, 'a'), "Phone", "123456", Timestamp{}});
  rig.updates.offered = UpdateOfferText{"1.5", ""};
  emit rig.updates.changed();
  auto withBoth = base;
  withBoth.insert(withBoth.begin(), {"Kuv Plim 1.5 is available", "Pairing request"});
  EXPECT_EQ(sectionTitles(&content), withBoth);
}

TEST(StatusViews, HostingPanelStateWordsAndPermissionsOnlyWhenMissing) {
  Rig rig(false);
  EXPECT_EQ(HostingPanel::stateWord(*rig.controller), "Stopped");
  rig.controller->launch();
  ASSERT_TRUE(pumpEvents([&] { return rig.controller->isRunning(); }));
  EXPECT_EQ(HostingPanel::stateWord(*rig.controller), "Not reachable");
  rig.status({true, false, 0, std::nullopt});
  EXPECT_EQ(HostingPanel::stateWord(*rig.controller), "Ready");

  HostingPanel panel(*rig.controller, rig.updates, {});
  EXPECT_TRUE(panel.findChild<HostPermissionsSection*>()->isHidden());
  rig.grant->set([](auto& s) { s.injects = false; });
  rig.controller->refreshPermissions();
  EXPECT_FALSE(panel.findChild<HostPermissionsSection*>()->isHidden());
  rig.controller->stop();
  EXPECT_EQ(panel.findChild<QLabel*>("hosting.state")->text(), "Stopped");
}

TEST(StatusViews, DeviceLinesFollowTheSummary) {
  StreamingSession::Summary s;
  s.clientName = "Ada's tablet";
  s.path = LinkPath::relay;
  s.fps = 59.94;
  s.kbps = 8123.4;
  s.droppedSends = 2;
  EXPECT_EQ(HostDeviceSection::pathParts(s), std::vector<std::string>{"via relay"});
  EXPECT_FALSE(HostDeviceSection::streamLine(s));
  EXPECT_EQ(HostDeviceSection::sendingLine(s), "Sending 59.9 fps, 8123 kbps · dropped sends 2 · RTT –");
  EXPECT_FALSE(HostDeviceSection::clientLine(s));

  s.videoPaused = s.soundOn = true;
  s.micDevice = "Virtual mic";
  s.rttMs = 12.34;
  s.stream = StreamDescription{};
  s.stream->width = 2560;
  s.stream->height = 1600;
  s.stream->source = "display";
  s.stream->bitrate = 12'345'678;
  s.clientStats = StatsReport{};
  s.clientStats->fps = 60;
  s.clientStats->codecMs = 3.25;
  EXPECT_EQ(HostDeviceSection::pathParts(s),
            (std::vector<std::string>{"via relay", " · video paused", " · sound", " · mic into Virtual mic"}));
  EXPECT_EQ(HostDeviceSection::streamLine(s), "2560×1600 px · display · target 12345 kbps");
  EXPECT_EQ(HostDeviceSection::sendingLine(s), "Sending 59.9 fps, 8123 kbps · dropped sends 2 · RTT 12.3 ms");
  EXPECT_EQ(HostDeviceSection::clientLine(s), "Client shows 60.0 fps · decode 3.2 ms · frame age 0.0 ms");

  EXPECT_EQ(HostSourceSection::inputLine(InputMode::dryRun, false), "Input: dry-run");
  EXPECT_EQ(HostSourceSection::inputLine(InputMode::moveOnly, false),
            "Input: move-only (remote input not granted: input is logged, not injected)");
  EXPECT_EQ(HostSourceSection::inputLine(InputMode::inject, true), "Input: inject");
}

TEST(StatusViews, LinkSectionAppliesOnlyChangedAcceptableAddressesAndOffersRestartWhenReplaced) {
  Rig rig;
  HostLinkSection section(*rig.controller);
  auto apply = [&] { return section.findChild<QPushButton*>("link.apply"); };
  EXPECT_FALSE(apply()->isEnabled());
  section.setDraft("https://service.test");
  EXPECT_FALSE(apply()->isEnabled());
  section.setDraft("http://elsewhere.test");
  EXPECT_FALSE(apply()->isEnabled());
  EXPECT_TRUE(section.findChild<QLabel*>("link.problem"));
  section.setDraft("https://elsewhere.test");
  EXPECT_TRUE(apply()->isEnabled());
  EXPECT_FALSE(section.findChild<QLabel*>("link.problem"));
  section.applyService();
  EXPECT_FALSE(section.draft());
  EXPECT_EQ(rig.controller->serviceURL(), "https://elsewhere.test");

  ASSERT_TRUE(pumpEvents([&] { return rig.controller->isRunning(); }));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // what refreshes retired is gone
  section.refresh();
  EXPECT_EQ(section.shownAddress(), "https://elsewhere.test");
  auto run = [&] { return section.findChild<QPushButton*>("link.run")->text(); };
  EXPECT_EQ(run(), "Stop");
  rig.status({true, false, 0, "replaced"});
  EXPECT_EQ(run(), "Restart");
  EXPECT_TRUE(section.findChild<QLabel*>("link.serviceError"));
  rig.status({true, false, 0, "forbidden"});
  EXPECT_EQ(run(), "Stop");
  rig.controller->stop();
  EXPECT_EQ(run(), "Start");
  // One text: the state, a blank, the count in the secondary style.
  EXPECT_EQ(QTextDocumentFragment::fromHtml(section.findChild<QLabel*>("link.state")->text()).toPlainText(),
            QString::fromUtf8("Stopped · 0 session(s)"));
}

QPushButton* buttonTitled(QWidget* view, const QString& title) {
  for (auto* b : view->findChildren<QPushButton*>())
    if (b->text() == title && b->isVisibleTo(view)) return b;
  return nullptr;
}

// A click or a selection spans many log lines and session figures: the status content and the
// menu keep their widgets and actions through them, and change only the figures in place.
TEST(StatusViews, ButtonsSelectionsAndMenuItemsLiveThroughLogLinesAndSessionFigures) {
  Rig rig;
  rig.link->paired = {{std::string(64, 'p'), "Old laptop", std::nullopt}};
  rig.link->changes->yield(rig.link->paired);
  rig.controller->pairing().beginPairing();
  rig.controller->pairing().received({std::string(64, 'a'), "Phone", "123456", Timestamp{}});
  auto device = std::make_shared<FakeLinkSession>("Tablet", std::string(64, 't'));
  rig.link->sessions_->yield(device);
  ASSERT_TRUE(vztest::pumpUntil([&] { return !rig.controller->arriving().empty(); }));
  device->deliver(LinkEvent::control(
      ControlMessage::hello(ClientHello(1, "Tablet", Viewport{640, 480, 1, "window"}, {"hevc"}, {}, "linux"))
          .encoded()));
  ASSERT_TRUE(vztest::pumpUntil([&] {
    return rig.controller->summary() && rig.controller->pairing().pairingLink() &&
           !rig.controller->pairing().pairedDevices().empty();
  }));

  StatusContent content(*rig.controller, rig.updates);
  content.show();
  HostMenu menu(*rig.controller, rig.updates, {});
  std::vector<QPointer<QWidget>> kept;
  for (const QString title : {"Approve", "Deny", "Copy link", "Remove", "Disconnect"}) {
    kept.emplace_back(buttonTitled(&content, title));
    ASSERT_TRUE(kept.back()) << title.toStdString();
  }
  auto* linkText = content.findChild<QTextEdit*>("pairing.link");
  ASSERT_TRUE(linkText);
  linkText->selectAll();
  kept.emplace_back(linkText);
  std::vector<QPointer<QAction>> actions;
  for (auto* a : menu.menu()->actions()) actions.emplace_back(a);

  int summaries = 0;
  QObject::connect(rig.controller.get(), &HostController::changed, [&] {
    if (rig.controller->summary() && rig.controller->summary()->fps > 0) ++summaries;
  });
  for (int i = 0; i < 20; ++i) hostLog("status: line " + std::to_string(i));
  ASSERT_TRUE(vztest::pumpUntil([&] { return summaries >= 2; }, std::chrono::seconds(10)));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  for (const auto& w : kept) EXPECT_TRUE(w);
  EXPECT_TRUE(linkText->textCursor().hasSelection());
  ASSERT_EQ(menu.menu()->actions().size(), int(actions.size()));
  for (std::size_t i = 0; i < actions.size(); ++i) EXPECT_EQ(menu.menu()->actions()[int(i)], actions[i]);
  // What changed is shown: the newest log line, the session's current figures.
  const auto logLines = content.findChildren<QLabel*>("log.line");
  ASSERT_FALSE(logLines.empty());
  EXPECT_EQ(logLines.back()->text().toStdString(), rig.controller->logLines().back());
  bool sending = false;
  for (auto* l : content.findChildren<QLabel*>("device.line"))
    sending |= l->isVisibleTo(&content) && l->text().toStdString() == HostDeviceSection::sendingLine(*rig.controller->summary());
  EXPECT_TRUE(sending);

  static_cast<QPushButton*>(kept[4].data())->click();
  EXPECT_TRUE(vztest::pumpUntil([&] { return !rig.controller->session(); }));
  // Taken down before the application goes, so its main-thread work still finds the main thread.
  EXPECT_TRUE(vztest::pumpUntil([] { return StreamingSession::remaining() == 0; }));
}

std::vector<QString> menuTexts(QMenu* menu) {
  std::vector<QString> out;
  for (auto* a : menu->actions()) out.push_back(a->isSeparator() && a->text().isEmpty() ? "---" : a->text());
  return out;
}

TEST(HostMenuTest, ItemsFollowShortcutsTheServiceTheUpdateAndTheLoginItem) {
  Rig rig;
  std::vector<MenuServices::Shortcut> shortcuts;
  int requested = 0;
  std::vector<std::string> connected;
  bool login = false;
  MenuServices services;
  services.shortcuts = [&] { return shortcuts; };
  services.requestClientWindow = [&] { ++requested; };
  services.connect = [&](const std::string& id) { connected.push_back(id); };
  services.loginItemEnabled = [&] { return login; };
  services.setLoginItem = [&](bool on) { login = on; };
  HostMenu menu(*rig.controller, rig.updates, services);
  EXPECT_EQ(menuTexts(menu.menu()),
            (std::vector<QString>{"Connect", "Connect to a Computer…", "---", "Hosting This Computer", "Not reachable",
                                  "Source", "Show Pairing Code…", "Hosting Settings…", "---",
                                  "Kuv Plim 1.4 (build 77)", "Open at Login", "Quit Kuv Plim"}));
  auto find = [&](const QString& text) -> QAction* {
    for (auto* a : menu.menu()->actions())
      if (a->text() == text) return a;
    return nullptr;
  };
  EXPECT_EQ(find("Connect to a Computer…")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_O));
  EXPECT_EQ(find("Quit Kuv Plim")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  EXPECT_FALSE(find("Open at Login")->isChecked());

  shortcuts = {{"id-1", "Studio & Lab"}, {"id-2", "Den"}};
  rig.updates.offered = UpdateOfferText{"1.5", ""};
  rig.updates.busy = true;
  rig.updates.failure = "disk full";
  emit rig.updates.changed();
  rig.status({true, false, 0, std::nullopt});
  login = true;
  menu.rebuild();
  EXPECT_EQ(menuTexts(menu.menu()),
            (std::vector<QString>{"Connect", "Connect Studio && Lab", "Connect Den", "Open Kuv Plim…", "---",
                                  "Hosting This Computer", "Reachable through the service", "Source",
                                  "Show Pairing Code…", "Hosting Settings…", "---", "Updating to 1.5…",
                                  "The update could not be installed…", "Kuv Plim 1.4 (build 77)", "Open at Login",
                                  "Quit Kuv Plim"}));
  EXPECT_FALSE(find("Updating to 1.5…")->isEnabled());
  EXPECT_EQ(find("Open Kuv Plim…")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_O));
  EXPECT_TRUE(find("Open at Login")->isChecked());
  find("Connect Den")->trigger();
  EXPECT_EQ(requested, 1);
  EXPECT_EQ(connected, std::vector<std::string>{"id-2"});
  find("Open at Login")->trigger();
  EXPECT_FALSE(login);

  QMenu* source = nullptr;
  for (auto* a : menu.menu()->actions())
    if (a->menu()) source = a->menu();
  ASSERT_TRUE(source);
  ASSERT_EQ(source->actions().size(), 2);
  EXPECT_EQ(source->actions()[0]->text(), "Test pattern");
  EXPECT_TRUE(source->actions()[0]->isChecked());
  source->actions()[1]->trigger();
  EXPECT_EQ(rig.controller->sourceKind(), CaptureSourceKind::display);

  EXPECT_EQ(HostMenu::iconState(*rig.controller), HostMenu::IconState::idle);
  rig.controller->pairing().received({std::string(64, 'a'), "Phone", "123456", Timestamp{}});
  EXPECT_EQ(HostMenu::iconState(*rig.controller), HostMenu::IconState::request);
}

TEST(Shell, ClientWindowOpensAtLaunchOnlyWhenTheLaunchAsksForIt) {
  struct Case {
    std::vector<std::string> args;
    bool clientAction;
    const char* relaunch;
    bool login;
    bool opens;
  };
  const std::string p = "vuzorud";
  for (const auto& c : {Case{{p}, false, nullptr, false, true},
                        Case{{p, "-NSDocumentRevisionsDebugMode", "YES", "-AppleLanguages", "NO"}, false, nullptr, false, true},
                        Case{{p, "--show-window"}, false, nullptr, false, false},
                        Case{{p, "--state", "/tmp/x"}, false, nullptr, false, false},
                        Case{{p, "--state", "/tmp/x", "--host", "Studio"}, true, nullptr, false, true},
                        Case{{p}, false, "quiet", false, false},
                        Case{{p}, false, "Quiet", false, true},
                        Case{{p, "--host", "Studio"}, true, "quiet", false, false},
                        Case{{p}, false, nullptr, true, false}})
    EXPECT_EQ(ClientWindow::openAtLaunch(c.args, c.clientAction, c.relaunch, c.login), c.opens) << c.args.size();

  ClientWindow window;
  window.request();
  window.request();
  EXPECT_EQ(window.requests(), 2);
  window.resumeStowed = [] { return true; };
  window.request();
  EXPECT_EQ(window.requests(), 2);
}

TEST(Shell, LoginItemIsAnAutostartEntryThatMarksItsLaunch) {
  vztest::TempDir dir;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  EXPECT_FALSE(LoginItem::enabled());
  LoginItem::set(true, "/opt/kuv plim/vuzorud");
  EXPECT_TRUE(LoginItem::enabled());
  std::ifstream in(LoginItem::entryPath());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Exec=env VUZORUD_LOGIN_ITEM=1 \"/opt/kuv plim/vuzorud\"\n"), std::string::npos) << text;
  LoginItem::set(false, "");
  EXPECT_FALSE(LoginItem::enabled());
  if (old)
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

// The client window's start screen is the client's start view beside the host's panel, over the
// updater's version line; the panel's button brings the status window.
TEST(Shell, TheClientsStartScreenHoldsTheHostingPanelAndTheUpdatersVersionLine) {
  Rig rig;
  AppShell::Client client;
  std::string version;
  client.content = [&](const AppShell::ClientStart& start) -> QWidget* {
    version = start.versionLine;
    return start.screen(new QLabel("the start view"), nullptr);
  };
  AppShell shell(*rig.controller, rig.updates, client, "/bin/true");
  shell.showClientWindow();
  EXPECT_EQ(version, "1.4 (build 77)");
  auto* screen = shell.client()->findChild<StartWithHostingPanel*>();
  ASSERT_TRUE(screen);
  EXPECT_TRUE(screen->startArea()->findChild<QLabel*>()->text() == "the start view");
  auto* more = screen->panelArea()->findChild<QPushButton*>("hosting.more");
  ASSERT_TRUE(more);
  more->click();
  ASSERT_TRUE(shell.statusWindow());
  EXPECT_TRUE(shell.statusWindow()->isVisible());
}

// The hosting panel's service field, narrower than a long address, shows its start: the scheme.
TEST(Shell, TheServiceFieldShowsTheAddressFromItsSchemeInTheNarrowColumn) {
  Rig rig(true, "https://rendezvous.example.org:8443/kuv");
  StartWithHostingPanel screen(new QLabel("the start view"), *rig.controller, rig.updates, {});
  screen.resize(1200, 800);
  screen.show();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  auto* field = screen.findChild<QLineEdit*>("link.service");
  ASSERT_TRUE(field);
  ASSERT_LT(field->width(), field->fontMetrics().horizontalAdvance(field->text()));
  field->grab();  // drawn: the field scrolls its text as it draws it
  EXPECT_EQ(field->cursorPositionAt(field->contentsRect().topLeft() + QPoint(4, field->height() / 2)), 0);
}

// Every section full, at the window's fixed size: nothing cut or sideways; a one-line log row is
// one line high; scrolled to the end, the last line (the version) shows whole.
TEST(StatusViews, TheStatusWindowFitsItsTextsAndShowsItsLastLine) {
  Rig rig;
  rig.link->paired = {{std::string(64, 'p'), "A laptop with a rather long name indeed", Timestamp{}}};
  rig.link->changes->yield(rig.link->paired);
  rig.controller->pairing().received({std::string(64, 'a'), "Phone", "123456", Timestamp{}});
  rig.controller->pairing().beginPairing();
  ASSERT_TRUE(pumpEvents([&] {
    return rig.controller->pairing().pairingLink() && !rig.controller->pairing().pairedDevices().empty();
  }));
  hostLog("status: short");
  hostLog("status: a long line " + std::string(300, 'x'));
  ASSERT_TRUE(pumpEvents([&] { return rig.controller->logLines().back().find("status: a long") != std::string::npos; }));
  StatusView view(*rig.controller, rig.updates);
  view.show();
  for (int pass = 0; pass < 3; ++pass) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);

  auto* link = view.findChild<QTextEdit*>("pairing.link");
  ASSERT_TRUE(link);
  EXPECT_EQ(vztest::fitProblems(&view), std::vector<std::string>{});
  QLabel *shortRow = nullptr, *longRow = nullptr;
  for (auto* l : view.findChildren<QLabel*>("log.line")) {
    if (l->text().endsWith("status: short")) shortRow = l;
    if (l->text().contains("status: a long")) longRow = l;
  }
  ASSERT_TRUE(shortRow && longRow);
  const int line = shortRow->fontMetrics().lineSpacing();
  EXPECT_LT(shortRow->height(), 2 * line);
  EXPECT_GE(longRow->height(), 2 * line);

  view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
  QLabel* version = nullptr;
  for (auto* l : view.widget()->findChildren<QLabel*>())
    if (l->text().startsWith("Kuv Plim 1.4")) version = l;
  ASSERT_TRUE(version);
  const QRect at(version->mapTo(view.viewport(), QPoint(0, 0)), version->size());
  EXPECT_TRUE(view.viewport()->rect().contains(at)) << at.top() << ".." << at.bottom() << " of "
                                                    << view.viewport()->height();
}

// Rebuilding a section keeps the keyboard where the user had it: showing the pairing code (or
// closing it) leaves the focus in the pairing section, not on the service field, text selected.
TEST(StatusViews, ShowingAndClosingThePairingCodeKeepsTheKeyboardInTheSection) {
  Rig rig;
  HostingPanel panel(*rig.controller, rig.updates, {});
  panel.show();
  QApplication::setActiveWindow(&panel);
  ASSERT_TRUE(pumpEvents([&] { return panel.isActiveWindow(); }));
  auto* section = panel.findChild<HostPairingSection*>();
  auto* field = panel.findChild<QLineEdit*>("link.service");
  auto* show = panel.findChild<QPushButton*>("pairing.show");
  show->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(show->hasFocus());
  show->click();
  ASSERT_TRUE(pumpEvents([&] { return rig.controller->pairing().pairingLink().has_value(); }));
  EXPECT_FALSE(field->hasFocus());
  EXPECT_FALSE(field->hasSelectedText());
  EXPECT_EQ(QApplication::focusWidget(), buttonTitled(section, "Copy link"));

  QCoreApplication::processEvents();
  auto* close = buttonTitled(section, "Close pairing");
  ASSERT_TRUE(close);
  close->setFocus(Qt::TabFocusReason);
  close->click();
  ASSERT_TRUE(pumpEvents([&] { return !rig.controller->pairing().pairingLink(); }));
  EXPECT_EQ(QApplication::focusWidget(), section->findChild<QPushButton*>("pairing.show"));
}

// The warnings' orange reads on the window's ground, light or dark (WCAG's 4.5 to 1).
TEST(StatusViews, TheOrangeReadsOnLightAndDarkGrounds) {
  auto luminance = [](const QColor& c) {
    auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
  };
  const QPalette before = QGuiApplication::palette();
  for (const char* ground : {"#ffffff", "#f2f2f7", "#efefef", "#dcdcdc", "#353535", "#232629", "#000000"}) {
    QPalette p = before;
    p.setColor(QPalette::Window, QColor(ground));
    QGuiApplication::setPalette(p);
    const double a = luminance(ui::orange()), b = luminance(QColor(ground));
    EXPECT_GE((std::max(a, b) + 0.05) / (std::min(a, b) + 0.05), 4.5) << ground;
  }
  QGuiApplication::setPalette(before);
}

// The development link reaches no service: neither the status nor the menu says it does.
TEST(StatusViews, TheLinksStateIsSaidAsTheLinkHasIt) {
  struct Case {
    bool dev, connected;
    QString state, menu;
  } cases[] = {
      {false, true, "Connected to the service", "Reachable through the service"},
      {false, false, QString::fromUtf8("Connecting to the service…"), "Not reachable"},
      {true, true, "Listening on the development link", "Reachable on the development link"},
      {true, false, QString::fromUtf8("Starting the development link…"), "Not reachable"},
  };
  for (const auto& c : cases) {
    Rig rig(true, "https://service.test", c.dev);
    rig.status({c.connected, false, 0, std::nullopt});
    HostLinkSection section(*rig.controller);
    const QString state = QTextDocumentFragment::fromHtml(section.findChild<QLabel*>("link.state")->text()).toPlainText();
    EXPECT_EQ(state, c.state + QString::fromUtf8(" · 0 session(s)")) << c.dev << c.connected;
    HostMenu menu(*rig.controller, rig.updates, {});
    const auto texts = menuTexts(menu.menu());
    EXPECT_NE(std::find(texts.begin(), texts.end(), c.menu), texts.end()) << c.menu.toStdString();
  }
}

// Where the identity is kept is said under the device id, as the store settled it; nothing is
// said when the store says nothing.
TEST(StatusViews, TheLinkSectionSaysWhereTheIdentityIsKept) {
  for (const std::optional<std::string>& place :
       {std::optional<std::string>("in /home/u/.local/state/vuzorud/host (no keyring could keep it)"),
        std::optional<std::string>()}) {
    Rig rig(false);
    rig.controller->pairing().placeOfIdentity = [place] { return place; };
    rig.controller->launch();
    ASSERT_TRUE(pumpEvents([&] { return rig.controller->isRunning(); }));
    HostLinkSection section(*rig.controller);
    auto* label = section.findChild<QLabel*>("link.identityPlace");
    if (!place) {
      EXPECT_FALSE(label);
      continue;
    }
    ASSERT_TRUE(label);
    EXPECT_EQ(label->text().toStdString(), "Identity kept " + *place);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
  }
}

// The client pairs by the link pasted into it, on a computer: no text asks to scan the code or
// names the client by a cut name.
TEST(StatusViews, TextsSpeakOfTheClientAsItIs) {
  Rig rig;
  rig.controller->pairing().beginPairing();
  StatusContent content(*rig.controller, rig.updates);
  ASSERT_TRUE(pumpEvents([&] { return content.findChild<QTextEdit*>("pairing.link") != nullptr; }));
  QStringList texts;
  for (auto* l : content.findChildren<QLabel*>()) texts << l->text();
  for (auto* b : content.findChildren<QAbstractButton*>()) texts << b->text();
  const QRegularExpression wrong[] = {QRegularExpression("scan", QRegularExpression::CaseInsensitiveOption),
                                      QRegularExpression("\\bKuv\\b(?! Plim| Host)"),
                                      QRegularExpression("unverified|▯")};
  for (const auto& text : texts)
    for (const auto& w : wrong) EXPECT_FALSE(w.match(text).hasMatch()) << "\"" << text.toStdString() << "\"";
  EXPECT_TRUE(texts.contains("None. Show a pairing code and paste its link into Kuv Plim."));
}

// On X11 nothing is asked of anyone: the permissions say so, in the X server's words, and name no
// grant of another system's.
TEST(StatusViews, PermissionsOnX11SayNothingIsAsked) {
  Rig rig;
  StatusContent content(*rig.controller, rig.updates);
  QStringList texts;
  for (auto* l : content.findChildren<QLabel*>()) texts << l->text();
  for (const auto& text : texts) {
    EXPECT_FALSE(text.contains("Screen Recording") || text.contains("Accessibility") || text == "Granted")
        << text.toStdString();
  }
  EXPECT_TRUE(texts.contains("The X display opens; nothing is asked on X11")) << texts.join(" | ").toStdString();
  EXPECT_TRUE(texts.contains("Posted through the X server's XTEST extension; nothing is asked on X11"));
  EXPECT_FALSE(content.findChild<QPushButton*>("permissions.stop")) << "nothing to stop where nothing was asked";
}

TEST(StatusViews, SnapshotIsAPngWhoseCodeReadsBackAsThePairingLink) {
  Rig rig;
  rig.controller->pairing().beginPairing();
  ASSERT_TRUE(pumpEvents([&] { return rig.controller->pairing().pairingLink().has_value(); }));
  const auto png = (rig.dir / "status.png").string();
  ASSERT_TRUE(renderStatusSnapshot(*rig.controller, rig.updates, png));
  QImage image(QString::fromStdString(png));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.width(), 1040);  // 520 points at two pixels per point
  EXPECT_EQ(image.pixelColor(1, 1), QColor(Qt::white));
  const auto decoded = vztest::run({"zbarimg", "--quiet", "--raw", png});
  // (zbarimg may print complaints about a missing system bus before its answer)
  EXPECT_TRUE(decoded.ends_with("\n" + rig.link->pairingLink + "\n") || decoded == rig.link->pairingLink + "\n")
      << decoded;
}

}  // namespace

}  // namespace status_views_test
