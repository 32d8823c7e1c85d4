// The session screen in a client window over a fake host: the title, the toolbar
// and its subtitle, the strip in full screen, the cards acting on the session
// (the window list asked for every 2 s, debounced quality requests, display
// previews and choice), the more menu's keyframe, and the notice and badge times.
#include <QAbstractButton>
#include <QCheckBox>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QToolButton>

#include "app/client/controls/ControlBar.h"
#include "app/client/controls/ControlCards.h"
#include "app/client/controls/MoreMenu.h"
#include "app/client/store/PlimSettings.h"
#include "app/client/ui/SessionView.h"
#include "tests/app/client/ui/ScreenFixture.h"

using namespace zuzoze;
using namespace vzclient;
using namespace vzclient::controls;
using vztest::pumpUntil;
using K = ControlMessage::Kind;

namespace {

class SessionScreenTest : public vztest::ScreenFixture {
 protected:
  void deliverWindows(std::vector<WindowInfo> list) {
    fake->deliver(LinkEvent::control(ControlMessage::windows({list}).encoded()));
    ASSERT_TRUE(pumpUntil([&] { return model->session()->displays().windows() == list; }));
  }
  void click(QWidget* w, QPointF at) {
    QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(w, &press);
    QApplication::sendEvent(w, &release);
  }
  QToolButton* barButton(ControlBar* bar, const QString& name) {
    for (auto* b : bar->findChildren<QToolButton*>())
      if (b->accessibleName() == name) return b;
    return nullptr;
  }
};

}  // namespace

TEST_F(SessionScreenTest, TitleToolbarSubtitleAndStrip) {
  connectWith({"audio", "windowList", "quality", "displays"});
  openWindow();
  auto* s = screen();
  EXPECT_EQ(window->windowTitle(), "Studio");
  EXPECT_TRUE(s->toolbarRow()->isVisible());
  EXPECT_FALSE(s->strip()->isVisible());
  EXPECT_EQ(s->subtitleLabel()->text(), "");  // one display, no path yet
  deliverDisplays(1);
  EXPECT_EQ(s->subtitleLabel()->text().toStdString(), "Left");
  ASSERT_TRUE(barButton(s->toolbar(), "Displays"));
  ASSERT_TRUE(barButton(s->toolbar(), "Windows"));
  ASSERT_TRUE(barButton(s->toolbar(), "More"));
  // The picture sits under the toolbar, the view fills it.
  EXPECT_EQ(s->pictureRect().top(), s->toolbarRow()->height());
  EXPECT_EQ(s->view()->geometry(), s->pictureRect().toRect());

  // A toolbar toggle goes through the model's flag.
  barButton(s->toolbar(), "Windows")->click();
  ASSERT_TRUE(pumpUntil([&] { return model->cards().showWindows(); }));
  EXPECT_EQ(s->card(), SessionScreen::Card::windows);

  model->setFullScreen(true);
  QApplication::processEvents();
  EXPECT_FALSE(s->toolbarRow()->isVisible());
  ASSERT_TRUE(s->strip()->isVisible());
  EXPECT_EQ(s->strip()->height(), 40);
  EXPECT_EQ(s->strip()->geometry().top(), s->view()->geometry().bottom() + 1);
  ASSERT_TRUE(barButton(s->strip(), "Disconnect (Ctrl+Alt+Q)"));
  barButton(s->strip(), "Magnify")->click();
  ASSERT_TRUE(pumpUntil([&] { return model->session()->picture().zoom().scale == 1.5; }));
  ASSERT_TRUE(s->navigator()->isVisible());
  EXPECT_EQ(s->navigator()->toolTip().toStdString(), navigatorHelp);
  s->navigator()->click();  // back to the whole display
  EXPECT_EQ(model->session()->picture().zoom().scale, 1);
  EXPECT_FALSE(s->navigator()->isVisible());
  model->setFullScreen(false);
  QApplication::processEvents();

  barButton(s->toolbar(), "More")->click();
  ASSERT_TRUE(pumpUntil([&] { return s->moreMenu()->isVisible(); }));
  s->moreMenu()->hide();

  // The session ends: the window gets its own title back.
  model->session()->close();
  advance(0.3);
  ASSERT_TRUE(pumpUntil([&] { return !screen() && window->windowTitle() == "Kuv Plim"; }));
}

TEST_F(SessionScreenTest, LongWindowListScrollsToTheHighlight) {
  connectWith({"windowList"});
  openWindow();
  std::vector<WindowInfo> many;
  for (std::uint64_t i = 1; i <= 12; ++i) many.push_back(WindowInfo{i, "Window " + std::to_string(i), "App"});
  deliverWindows(many);
  model->cards().setShowWindows(true);
  QApplication::processEvents();
  auto* picker = qobject_cast<WindowPickerView*>(screen()->cardView());
  ASSERT_TRUE(picker);
  EXPECT_EQ(picker->list()->height(), 360);  // 12 rows would be 504
  auto* bar = picker->list()->verticalScrollBar();
  EXPECT_EQ(bar->value(), 0);
  for (int i = 0; i < 11; ++i) model->cards().key(81);  // Down
  QApplication::processEvents();
  EXPECT_EQ(model->session()->displays().windowPick(), 12u);
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_TRUE(picker->rows().back()->row().picked);
  model->cards().key(40);  // Return picks it and closes the card
  EXPECT_FALSE(model->cards().showWindows());
  EXPECT_EQ(sentOf(K::selectWindow).back(), ControlMessage::selectWindow(12));
}

// The main view asks the shown card first: a key the card takes reaches the host neither pressed
// nor released, even when the card is gone by the release; other keys and chords go on to the host.
TEST_F(SessionScreenTest, TheShownCardTakesItsKeysBeforeTheHost) {
  connectWith({"windowList"});
  openWindow();
  auto* view = screen()->view();
  ASSERT_TRUE(view);
  model->cards().setShowWindows(true);
  const auto before = countOf(K::key);
  view->physicalKey(81, true);  // Down moves the picker's pick
  view->physicalKey(81, false);
  view->physicalKey(41, true);  // Escape closes the card
  EXPECT_FALSE(model->cards().showWindows());
  view->physicalKey(41, false);
  EXPECT_EQ(countOf(K::key), before);
  model->cards().setShowQuality(true);
  view->physicalKey(81, true);  // the quality card takes no arrows
  view->physicalKey(81, false);
  EXPECT_EQ(countOf(K::key), before + 2);
  view->physicalKey(224, true);  // with Control held, Escape is the host's
  view->physicalKey(41, true);
  EXPECT_TRUE(model->cards().showQuality());
  EXPECT_EQ(countOf(K::key), before + 4);
}

TEST_F(SessionScreenTest, WindowPickerAsksForTheListEveryTwoSeconds) {
  connectWith({"windowList", "displays"});
  openWindow();
  const auto before = countOf(K::listWindows);
  model->cards().setShowWindows(true);
  QApplication::processEvents();
  EXPECT_EQ(countOf(K::listWindows), before + 1);  // at once
  advance(1.9);
  EXPECT_EQ(countOf(K::listWindows), before + 1);
  advance(2.2);
  EXPECT_EQ(countOf(K::listWindows), before + 3);

  WindowInfo mail{7, "Inbox", "Mail", std::nullopt, true};
  WindowInfo notes{9, "", "Notes"};
  deliverWindows({mail, notes});
  auto* picker = qobject_cast<WindowPickerView*>(screen()->cardView());
  ASSERT_TRUE(picker);
  auto rows = picker->rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->row().first, "Inbox");
  EXPECT_TRUE(rows[0]->row().picked);  // no pick yet: the focused window
  EXPECT_EQ(rows[1]->row().first, "Notes");
  EXPECT_EQ(rows[1]->row().second, "");
  rows[1]->click();
  ASSERT_TRUE(pumpUntil([&] { return !model->cards().showWindows(); }));
  ASSERT_EQ(countOf(K::selectWindow), 1u);
  EXPECT_EQ(sentOf(K::selectWindow)[0], ControlMessage::selectWindow(9));

  // Closed: no more asking.
  const auto closed = countOf(K::listWindows);
  advance(4.5);
  EXPECT_EQ(countOf(K::listWindows), closed);
}

TEST_F(SessionScreenTest, EmptyWindowListStillRefreshes) {
  connectWith({"windowList"});
  openWindow();
  deliverWindows({});
  model->cards().setShowWindows(true);
  QApplication::processEvents();
  auto* picker = qobject_cast<WindowPickerView*>(screen()->cardView());
  ASSERT_TRUE(picker);
  EXPECT_TRUE(picker->rows().empty());
  const auto first = countOf(K::listWindows);
  advance(2.05);
  EXPECT_EQ(countOf(K::listWindows), first + 1);

}

TEST_F(SessionScreenTest, NoWindowListFromAHostWithoutIt) {
  connectWith({});
  WindowPickerView picker(model->cards(), model->session(), clock);
  picker.show();
  advance(4.1);
  EXPECT_EQ(countOf(K::listWindows), 0u);
}

TEST_F(SessionScreenTest, QualityRequestsWaitForTheLastChange) {
  connectWith({"quality", "frameRate"});
  openWindow();
  model->cards().setShowQuality(true);
  QApplication::processEvents();
  auto* card = qobject_cast<QualityCardView*>(screen()->cardView());
  ASSERT_TRUE(card);
  EXPECT_EQ(card->nowLabel()->text().toStdString(), "Now 1920 × 1080 at 60 frames a second, aiming for 20 Mbit/s.");
  EXPECT_FALSE(card->bitrateSlider()->isEnabled());  // automatic
  const auto before = countOf(K::quality);

  card->chosenButton()->click();
  ASSERT_TRUE(card->bitrateSlider()->isEnabled());
  EXPECT_EQ(card->bitrateSlider()->value(), 12);  // what the host aims for: 20 Mbit/s
  for (int step = 1; step <= 5; ++step) {
    card->bitrateSlider()->setValue(12 - step);
    advance(0.1);
  }
  EXPECT_EQ(countOf(K::quality), before);
  advance(0.2);
  ASSERT_EQ(countOf(K::quality), before + 1);
  EXPECT_EQ(sentOf(K::quality).back().as<StreamQuality>().bitrate, 6000000);  // index 7
  EXPECT_FALSE(sentOf(K::quality).back().as<StreamQuality>().scale.has_value());

  // A change just before the card closes is still asked for.
  card->scaleSlider()->setValue(10);  // 75 %
  model->cards().setShowQuality(false);
  advance(0.3);
  ASSERT_EQ(countOf(K::quality), before + 2);
  EXPECT_EQ(sentOf(K::quality).back().as<StreamQuality>().scale, 0.75);
  // Stored: the next card opens where this one left off.
  model->cards().setShowQuality(true);
  QApplication::processEvents();
  card = qobject_cast<QualityCardView*>(screen()->cardView());
  ASSERT_TRUE(card);
  EXPECT_EQ(card->bitrateSlider()->value(), 7);
  EXPECT_EQ(card->scaleSlider()->value(), 10);
  EXPECT_TRUE(card->chosenButton()->isChecked());
}

// With "Automatic" the dimmed slider stands at what the host aims for, and follows it.
TEST_F(SessionScreenTest, AutomaticBitrateShowsWhatTheHostAimsFor) {
  connectWith({"quality"});
  openWindow();
  auto stream = *model->session()->picture().stream();
  stream.bitrate = 3000000;
  deliver(ControlMessage::streamChanged(stream));
  model->cards().setShowQuality(true);
  QApplication::processEvents();
  auto* card = qobject_cast<QualityCardView*>(screen()->cardView());
  ASSERT_TRUE(card);
  EXPECT_EQ(card->bitrateSlider()->value(), 4);  // 3 Mbit/s
  EXPECT_EQ(card->bitrateLabel()->text().toStdString(), "3 Mbit/s");
  stream.bitrate = 12300000;
  deliver(ControlMessage::streamChanged(stream));
  QApplication::processEvents();
  EXPECT_EQ(card->bitrateSlider()->value(), 10);  // 12 Mbit/s, the nearest step
  EXPECT_EQ(card->bitrateLabel()->text().toStdString(), "12 Mbit/s");
  const auto before = countOf(K::quality);
  advance(1);
  EXPECT_EQ(countOf(K::quality), before) << "showing the aim asks for nothing";

  card->chosenButton()->click();  // chosen: the slider is the user's and stays where it started
  EXPECT_EQ(card->bitrateSlider()->value(), 10);
  stream.bitrate = 3000000;
  deliver(ControlMessage::streamChanged(stream));
  QApplication::processEvents();
  EXPECT_EQ(card->bitrateSlider()->value(), 10);
  EXPECT_EQ(card->bitrateLabel()->text().toStdString(), "12 Mbit/s");
}

// Characters the host could not type stay named in a corner until read, away from the middle
// and the foot of the picture where fields are typed into, and never reach the log.
TEST_F(SessionScreenTest, UntypedCharactersStayNamedInACornerUntilRead) {
  vztest::LogLines log;
  connectWith({"clipboard"});
  openWindow();
  deliver(ControlMessage::notice({"2 characters could not be typed: the host's keyboard layout has no key for them.",
                                  "€ß"}));
  advance(5);  // twice as long as any notice that goes by itself
  QApplication::processEvents();
  auto* notice = screen()->untypedView();
  ASSERT_TRUE(notice->isVisible());
  auto text = screen()->untypedLabel()->text();
  EXPECT_TRUE(text.contains(QString::fromUtf8("€")) && text.contains(QString::fromUtf8("ß"))) << text.toStdString();
  EXPECT_TRUE(text.contains("Ctrl+V")) << text.toStdString();
  const QRect picture = screen()->pictureRect().toRect(), at = notice->geometry();
  EXPECT_TRUE(picture.contains(at));
  EXPECT_LT(at.bottom(), picture.top() + picture.height() / 3);
  EXPECT_GT(at.left(), picture.center().x());
  // More characters later join the same notice, each once, a space shown by its code.
  deliver(ControlMessage::notice({"2 characters could not be typed", "é\u00a0€"}));
  QApplication::processEvents();
  text = screen()->untypedLabel()->text();
  EXPECT_TRUE(text.contains(QString::fromUtf8("€ ß é U+00A0:"))) << text.toStdString();
  EXPECT_FALSE(screen()->noticeLabel()->isVisible());
  for (const auto& line : log.lines) EXPECT_EQ(line.find("€"), std::string::npos) << line;

  screen()->untypedButton()->click();
  QApplication::processEvents();
  EXPECT_FALSE(notice->isVisible());
  EXPECT_FALSE(model->session()->core().untyped());
}

TEST_F(SessionScreenTest, MoreMenuRefreshSendsOneKeyframe) {
  connectWith({"hdr"});
  openWindow();
  auto* menu = screen()->moreMenu();
  menu->refresh();
  ASSERT_TRUE(menu->find("HDR"));
  ASSERT_TRUE(menu->find("Refresh Picture"));
  menu->find("Refresh Picture")->trigger();
  QApplication::processEvents();
  EXPECT_EQ(countOf(K::requestKeyframe), 1u);
  EXPECT_EQ(fake->sentControls().back(), ControlMessage::requestKeyframe().encoded());

  // Pinch Magnifies off while magnified: back to the whole display at once.
  model->session()->picture().setZoom(ViewZoom(3, 0.2, 0.2));
  menu->refresh();
  EXPECT_TRUE(menu->find("Whole Display"));
  menu->find("Pinch Magnifies")->trigger();
  QApplication::processEvents();
  EXPECT_EQ(model->session()->picture().zoom().scale, 1);
  EXPECT_EQ(UserDefaults::standard().boolean("pinchMagnifies"), false);
  menu->refresh();
  EXPECT_TRUE(menu->find("Magnify"));

  // A stored frame rate that is no choice reads as 60; the host takes no frame rate here.
  UserDefaults::standard().set("frameRate", std::int64_t(50));
  EXPECT_EQ(MoreMenuState::make(*model, *model->session()).frameRate, 60);

  // Ended: nothing more goes out (the screen has gone with the session; the menu's action itself).
  auto session = model->session();
  session->close();
  advance(0.3);
  ASSERT_TRUE(pumpUntil([&] { return session->core().ended(); }));
  const auto sent = fake->sentControls().size();
  performMore(MoreAction::refreshPicture, 0, false, *model, *session);
  EXPECT_EQ(fake->sentControls().size(), sent);
}

TEST_F(SessionScreenTest, NoticeGoesAfterItsOwnTime) {
  connectWith({});
  openWindow();
  auto& session = *model->session();
  session.setNotice("One");
  QApplication::processEvents();
  auto* notice = screen()->noticeLabel();
  EXPECT_TRUE(notice->isVisible());
  EXPECT_EQ(notice->text(), "One");
  // Inside the picture, 30 points above its bottom edge.
  EXPECT_EQ(notice->geometry().bottom() + 1, screen()->pictureRect().bottom() - 30);
  advance(2.0);
  session.setNotice("One");  // the same text keeps its time
  advance(0.7);
  EXPECT_FALSE(session.core().notice());
  session.setNotice("Two");
  advance(2.0);
  session.setNotice("Three");
  advance(1.0);
  EXPECT_EQ(session.core().notice(), "Three");  // the replaced notice's time clears nothing
  advance(1.7);
  EXPECT_FALSE(session.core().notice());
  EXPECT_FALSE(notice->isVisible());
}

TEST_F(SessionScreenTest, SwitcherPreviewsChoiceAndBadge) {
  connectWith({"displays"});
  openWindow();
  deliverDisplays(1);
  EXPECT_FALSE(screen()->badge()->isVisible());  // the session's first list
  const auto before = countOf(K::displayPreviews);
  model->cards().setShowDisplays(true);
  QApplication::processEvents();
  auto* switcher = qobject_cast<DisplaySwitcherView*>(screen()->cardView());
  ASSERT_TRUE(switcher);
  ASSERT_EQ(countOf(K::displayPreviews), before + 1);
  auto asked = sentOf(K::displayPreviews).back().as<DisplayPreviewRequest>();
  EXPECT_TRUE(asked.enabled);
  EXPECT_EQ(asked.maxWidth, switcherPreviewWidth(model->session()->displays().list()));
  EXPECT_EQ(switcher->hintLabel()->text().toStdString().rfind("Hold Ctrl+Alt", 0), 0u);

  const auto& tiles = switcher->mapView()->map().tiles;
  ASSERT_EQ(tiles.size(), 2u);
  EXPECT_EQ(tiles[0].label, "Left (main)");
  click(switcher->mapView(), QPointF(tiles[1].rect.x + tiles[1].rect.width / 2, tiles[1].rect.y + 10));
  ASSERT_TRUE(pumpUntil([&] { return !model->cards().showDisplays(); }));
  EXPECT_EQ(sentOf(K::selectDisplay).back(), ControlMessage::selectDisplay(2));
  EXPECT_FALSE(sentOf(K::displayPreviews).back().as<DisplayPreviewRequest>().enabled);  // withdrawn

  // The host switched: the badge shows for 1.8 s.
  deliverDisplays(2);
  ASSERT_TRUE(screen()->badge()->isVisible());
  advance(1.0);
  deliverDisplays(1);  // a second switch 1 s later keeps it up 1.8 s after that one
  advance(1.2);
  EXPECT_TRUE(screen()->badge()->isVisible());
  advance(0.7);
  EXPECT_TRUE(pumpUntil([&] { return !screen()->badge()->isVisible(); }));

  // The scrim beside a card closes it.
  model->cards().setShowDisplays(true);
  QApplication::processEvents();
  ASSERT_TRUE(screen()->scrim());
  click(screen()->scrim(), QPointF(5, screen()->scrim()->height() - 5));
  EXPECT_FALSE(model->cards().showDisplays());
}

TEST_F(SessionScreenTest, HeldSwitcherShowsThePick) {
  connectWith({"displays"});
  openWindow();
  deliverDisplays(1);
  auto& session = *model->session();
  session.input().key(224, true);  // Control
  session.input().key(226, true);  // Option: both held alone open the card
  clock->advance(1.1);
  QApplication::processEvents();
  auto* switcher = qobject_cast<DisplaySwitcherView*>(screen()->cardView());
  ASSERT_TRUE(switcher);
  EXPECT_EQ(switcher->hintLabel()->text().toStdString(),
            "Keep Ctrl+Alt held and press ← or → to pick a display; let go to stay on Left.");
  EXPECT_TRUE(switcher->mapView()->map().tiles[0].picked);  // the pick starts at the current display
  session.input().key(79, true);  // Right
  session.input().key(79, false);
  QApplication::processEvents();
  EXPECT_EQ(switcher->hintLabel()->text().toStdString(), "Let go of Ctrl+Alt to switch to Right.");
  EXPECT_TRUE(switcher->mapView()->map().tiles[1].picked);
  EXPECT_FALSE(switcher->mapView()->map().tiles[0].picked);
  session.input().key(226, false);  // let go: the picked display is chosen and the card closes
  QApplication::processEvents();
  EXPECT_EQ(sentOf(K::selectDisplay).back(), ControlMessage::selectDisplay(2));
  EXPECT_EQ(screen()->card(), SessionScreen::Card::none);
}

// The window losing the focus with Ctrl+Alt down (a window manager took Ctrl+Alt+arrow and the
// releases with it) closes the switcher; one that loses it before the hold never shows it.
TEST_F(SessionScreenTest, AFocusOutWithCtrlAltDownClosesTheSwitcher) {
  connectWith({"displays"});
  openWindow();
  deliverDisplays(1);
  auto& session = *model->session();
  QWidget elsewhere;
  const auto focus = [&](QWidget* w) {
    w->show();
    QApplication::setActiveWindow(w);
    ASSERT_TRUE(pumpUntil([&] { return w->isActiveWindow(); }));
    // Whatever activation the show queued has come and gone.
    pumpUntil([] { return false; }, std::chrono::milliseconds(100));
    ASSERT_TRUE(w->isActiveWindow());
  };
  for (const double before : {1.1, 0.5}) {
    SCOPED_TRACE(before);
    session.input().key(224, true);
    session.input().key(226, true);
    clock->advance(before);
    QApplication::processEvents();
    ASSERT_EQ(screen()->card() == SessionScreen::Card::displays, before > 1);
    ASSERT_NO_FATAL_FAILURE(focus(&elsewhere));
    clock->advance(2);
    QApplication::processEvents();
    EXPECT_EQ(screen()->card(), SessionScreen::Card::none);
    EXPECT_FALSE(session.displays().switcherOpen());
    EXPECT_FALSE(model->cards().showDisplays());
    EXPECT_TRUE(session.input().heldKeys().empty());
    ASSERT_NO_FATAL_FAILURE(focus(window.get()));
  }
  EXPECT_TRUE(sentOf(K::selectDisplay).empty());
}

TEST_F(SessionScreenTest, DataSaverHoldsTheQualityControls) {
  connectWith({"quality", "dataSaver", "chroma444"});
  openWindow();
  model->session()->setDataSaver(true);
  model->cards().setShowQuality(true);
  QApplication::processEvents();
  auto* card = qobject_cast<QualityCardView*>(screen()->cardView());
  ASSERT_TRUE(card);
  auto boxes = card->findChildren<QCheckBox*>();
  ASSERT_EQ(boxes.size(), 2u);  // data saver, full colour
  EXPECT_TRUE(boxes[0]->isChecked());
  EXPECT_FALSE(boxes[1]->isEnabled());
  EXPECT_FALSE(card->scaleSlider()->isEnabled());
  EXPECT_FALSE(card->chosenButton()->isEnabled());
  EXPECT_EQ(card->footnoteLabel()->text(), "With the data saver on, the host chooses the bitrate and the resolution.");
  boxes[0]->click();  // off in the card's first row: the rest comes back at once
  EXPECT_FALSE(PlimSettings::flag("dataSaver"));
  EXPECT_TRUE(boxes[1]->isEnabled());
  EXPECT_TRUE(card->scaleSlider()->isEnabled());
  EXPECT_TRUE(card->chosenButton()->isEnabled());
}
