// The filters of the session view's input, each on its own in front of a recording sink, the
// session's sink at the end of the chain against a fake host, and the view's gestures.
#include <gtest/gtest.h>

#include "app/client/controls/SessionGeometry.h"
#include "app/client/ui/ViewGestures.h"
#include "app/client/ui/ViewInput.h"
#include "app/client/store/PlimSettings.h"
#include "tests/app/client/session/SessionFixture.h"

using namespace vzclient;
using namespace zuzoze;
using viewinput::Button;
using viewinput::Key;
using viewinput::Move;

namespace {

struct Recorder : ViewInputSink {
  void handle(const ViewInputEvent& e) override {
    if (auto* k = std::get_if<Key>(&e)) got.push_back("key " + std::to_string(k->usage) + (k->down ? " down" : " up"));
    if (auto* m = std::get_if<Move>(&e)) got.push_back("move " + std::to_string(int(m->at.x)));
    if (auto* m = std::get_if<viewinput::Motion>(&e)) got.push_back("motion " + std::to_string(int(m->dx)));
    if (auto* p = std::get_if<viewinput::Push>(&e)) got.push_back("push " + std::to_string(p->dx));
    if (auto* b = std::get_if<Button>(&e))
      got.push_back(std::string("button ") + std::to_string(int(b->button)) + (b->down ? " down" : " up") +
                    (b->placed ? "" : " unplaced"));
  }
  std::vector<std::string> got;
};

Move moveAt(double x, double time, double dx = 5) { return Move{{x, 250}, int(dx), 0, {x, 250}, false, true, time}; }

const Rect picture{0, 0, 1000, 500};

}  // namespace

TEST(ViewInputFilters, ACardKeepsTheKeysItTakesWithTheirRepeatsAndReleases) {
  Recorder next;
  std::vector<int> toCard;
  CardKeys cards(
      [&](int usage) {
        toCard.push_back(usage);
        return usage == 41;  // Escape: the card's
      },
      next);
  for (auto k : {Key{41, true}, Key{41, true}, Key{4, true}, Key{41, false}, Key{4, false}}) cards.handle(k);
  EXPECT_EQ(next.got, (std::vector<std::string>{"key 4 down", "key 4 up"}));
  EXPECT_EQ(toCard, (std::vector<int>{41, 41, 4}));
  // The window lost the keyboard meanwhile: a later release is not the card's.
  cards.handle(Key{41, true});
  cards.forget();
  cards.handle(Key{41, false});
  EXPECT_EQ(next.got.back(), "key 41 up");
}

// The click that activates the window stays here with its release; a release of a press the
// host has always reaches it, without the pointer's point once the window is not active.
TEST(ViewInputFilters, TheClickThatActivatesTheWindowStaysHere) {
  double now = 100;
  bool key = true, captured = false;
  ViewFacts facts;
  facts.windowIsKey = [&] { return key; };
  facts.captured = [&] { return captured; };
  Recorder next;
  ActivatingClicks clicks(facts, [&] { return now; }, next);
  auto press = [&](MouseButton b, bool down) { clicks.handle(Button{b, down, {10, 10}, now}); };

  clicks.activated(true);
  now += 0.1;
  press(MouseButton::left, true);  // the activating click
  press(MouseButton::left, false);
  press(MouseButton::right, true);  // the next one is the user's
  EXPECT_EQ(next.got, (std::vector<std::string>{"button 1 down"}));

  key = false;
  press(MouseButton::left, true);
  press(MouseButton::left, false);
  press(MouseButton::right, false);
  EXPECT_EQ(next.got.back(), "button 1 up unplaced");
  EXPECT_EQ(next.got.size(), 2u);

  captured = true;  // a captured mouse is the host's whatever the window
  press(MouseButton::middle, true);
  EXPECT_EQ(next.got.back(), "button 2 down");

  captured = false, key = true;
  clicks.activated(true);
  now += ActivatingClicks::activatingClick + 0.05;
  press(MouseButton::left, true);
  EXPECT_EQ(next.got.back(), "button 0 down");
  clicks.activated(false);  // activated otherwise (offscreen, the program's own)
  press(MouseButton::left, true);
  EXPECT_EQ(next.got.back(), "button 0 down");
  EXPECT_EQ(next.got.size(), 5u);
}

class ViewInputTest : public vztest::SessionFixture {
 protected:
  void SetUp() override {
    make();
    session->start();
    facts.videoRect = [] { return picture; };
    facts.captured = [this] { return captured; };
  }
  std::vector<Datagram> datagramsSince(std::size_t from) {
    auto all = datagrams();
    return {all.begin() + std::ptrdiff_t(std::min(from, all.size())), all.end()};
  }

  ViewFacts facts;
  bool captured = false;
  Recorder next;
};

TEST_F(ViewInputTest, ThePointerPushedPastTheScreensEdgeGoesOnAsMotionAndFollowsTheDisplay) {
  welcomeWith({"displays"});
  std::optional<Rect> screen = picture;  // the window fills the screen
  std::optional<Point> warped, pointed;
  double now = 10;
  EdgePush edge(facts, {[&] { return screen; }, [&](Point p) { warped = p; }, [&](Point p) { pointed = p; }},
                [&] { return now; }, next);

  edge.handle(moveAt(999, 1.0));  // at the right edge of both, moving right
  EXPECT_EQ(next.got, std::vector<std::string>{"push 5"});
  EXPECT_TRUE(datagramsSince(0).empty()) << "only the session's sink sends";
  EXPECT_EQ(pointed->x, 999);

  edge.handle(moveAt(500, 1.1));  // inside: the host's pointer goes there
  auto outside = moveAt(1200, 1.2);
  outside.inside = false;
  edge.handle(outside);  // beyond the view without a button: nowhere
  EXPECT_EQ(next.got, (std::vector<std::string>{"push 5", "move 500"}));

  now += 0.5;
  edge.displayChanged(Point{999, 250});  // the host now shows the display on the right
  ASSERT_TRUE(warped);
  EXPECT_EQ(*warped, (Point{40, 250}));

  warped.reset();
  edge.handle(moveAt(999, 2.0));
  now += 1.5;  // too late to be this push's display
  edge.displayChanged(Point{999, 250});
  EXPECT_FALSE(warped);

  screen.reset();  // one display, or the window not the active one: no push
  edge.handle(moveAt(999, 3.0));
  EXPECT_EQ(next.got.back(), "move 999");
}

TEST_F(ViewInputTest, TheGameCaptureTakesTheMouseAfterAFifthOfASecondOverThePictureOrAtAPress) {
  welcomeWith({});
  bool forGame = false, overlay = false;
  int captures = 0, releases = 0;
  GameCapture game(facts,
                   {[&] { return overlay; },
                    [&] {
                      captured = forGame = true;
                      ++captures;
                    },
                    [&] { return forGame; },
                    [&] {
                      captured = forGame = false;
                      ++releases;
                    }},
                   *session, next);
  game.handle(moveAt(500, 1.0));  // not armed: nothing
  game.hostCursor(false, false);
  for (double t : {1.0, 1.1, 1.19}) game.handle(moveAt(500, t));
  EXPECT_EQ(captures, 0);
  game.handle(moveAt(500, 1.2));
  EXPECT_EQ(captures, 1);
  EXPECT_EQ(next.got.size(), 5u) << "every move goes on";
  game.hostCursor(true, false);
  EXPECT_EQ(releases, 1);

  game.hostCursor(false, false);
  overlay = true;  // a card over the picture keeps the mouse here
  game.handle(Button{MouseButton::left, true, {500, 250}, 2.0});
  EXPECT_EQ(captures, 1);
  overlay = false;
  game.handle(Button{MouseButton::left, true, {500, 250}, 2.1});
  EXPECT_EQ(captures, 2);

  captured = forGame = false;
  game.hostCursor(true, false);
  game.hostCursor(false, false);
  game.displayChanged();  // another display: disarmed, its pointer taken as shown
  game.handle(Button{MouseButton::left, true, {500, 250}, 3.0});
  EXPECT_EQ(captures, 2);
  EXPECT_TRUE(game.hostCursorVisible());
}

TEST_F(ViewInputTest, TheSessionTakesKeysPointsAndButtons) {
  welcomeWith({"mouse"});
  std::vector<PlimCommand> commands;
  std::optional<Point> pointed;
  ClickCounter counter(0.5, 4);
  ToSession to(facts, *session, counter, [&](PlimCommand c) { commands.push_back(c); },
               [&](Point p) { pointed = p; });
  auto buttons = [&] { return sentOf(ControlMessage::Kind::mouseButton); };

  to.handle(Button{MouseButton::left, true, {1200, 10}, 1.0});  // beside the picture
  EXPECT_TRUE(buttons().empty());
  EXPECT_TRUE(datagrams().empty());
  to.handle(Button{MouseButton::left, true, {500, 250}, 1.1});
  to.handle(Button{MouseButton::left, false, {500, 250}, 1.2, false});
  ASSERT_EQ(buttons().size(), 2u);
  EXPECT_EQ(buttons()[0].as<MouseButtonEvent>().clickCount, 1);
  EXPECT_EQ(datagrams().size(), 1u) << "the release without the pointer's point";
  EXPECT_EQ(std::get<datagram::PointerAbsolute>(datagrams()[0].message).point, SessionGeometry::normalized({500, 250}, picture));

  to.handle(moveAt(250, 1.3));
  EXPECT_EQ(pointed->x, 250);
  EXPECT_EQ(datagrams().size(), 2u);
  to.handle(viewinput::Motion{3, 0});
  EXPECT_EQ(std::get<datagram::MouseMotion>(datagrams().back().message), (datagram::MouseMotion{3, 0}));

  to.handle(viewinput::Push{5, 0});  // pushed past the screen's edge: as it is, whatever the host takes
  EXPECT_EQ(std::get<datagram::PointerRelative>(datagrams().back().message), (datagram::PointerRelative{5, 0}));

  for (int usage : {224, 226, 9}) to.handle(Key{usage, true});  // Ctrl+Alt+F
  EXPECT_EQ(commands, std::vector{PlimCommand::toggleFullscreen});
}

// The wheel and a trackpad's scroll reach the host over the picture, and beside it only while
// the mouse is captured.
TEST_F(ViewInputTest, TheSessionTakesTheWheelAndScrollsOverThePicture) {
  welcomeWith({"mouse"});
  ClickCounter counter(0.5, 4);
  ToSession to(facts, *session, counter, [](PlimCommand) {}, [](Point) {});
  to.handle(viewinput::Wheel{{1200, 10}, 0, 1});
  to.handle(viewinput::Scroll{{1200, 10}, 0, 30, ScrollPhase::began});
  EXPECT_TRUE(datagrams().empty());
  to.handle(viewinput::Wheel{{500, 250}, 0, 1});
  ASSERT_EQ(datagrams().size(), 1u);
  EXPECT_EQ(std::get<datagram::Wheel>(datagrams()[0].message), (datagram::Wheel{0, 120}));
  captured = true;
  to.handle(viewinput::Scroll{{1200, 10}, 0, 30, ScrollPhase::began});
  ASSERT_EQ(datagrams().size(), 2u);
  EXPECT_EQ(std::get<datagram::Scroll>(datagrams()[1].message).phase, ScrollPhase::began);
}

// A pinch where pinching does not magnify here goes to the host as its zoom gesture, with its
// end; a three-finger swipe goes to the host only while the view takes swipes.
TEST_F(ViewInputTest, PinchesAndSwipesGoToTheHostWhenTheyAreItsToHave) {
  welcomeWith({});
  UserDefaults::standard().set("pinchMagnifies", false);
  bool allowed = false;
  int magnified = 0;
  ClickCounter counter(0.5, 4);
  ToSession to(facts, *session, counter, [](PlimCommand) {}, [](Point) {});
  PinchMagnifier magnifier(facts, session->picture(), [&] { ++magnified; }, to);
  ViewGestures gestures([&] { return allowed; }, magnifier);
  auto gesture = [&](Qt::NativeGestureType type, int fingers, double value, QPointF delta) {
    QNativeGestureEvent e(type, QPointingDevice::primaryPointingDevice(), fingers, QPointF(500, 250),
                          QPointF(500, 250), QPointF(500, 250), value, delta, 0);
    gestures.handle(e);
  };
  gesture(Qt::ZoomNativeGesture, 2, 0.5, {});
  gesture(Qt::EndNativeGesture, 2, 0, {});
  auto zooms = sentOf(ControlMessage::Kind::gesture);
  ASSERT_EQ(zooms.size(), 2u);
  EXPECT_EQ(zooms[0].as<GestureEvent>().phase, GesturePhase::began);
  EXPECT_EQ(zooms[1].as<GestureEvent>().phase, GesturePhase::ended);
  EXPECT_EQ(magnified, 0);

  for (int i = 0; i < 2; ++i) gesture(Qt::SwipeNativeGesture, 3, 0, QPointF(60, 0));
  gesture(Qt::EndNativeGesture, 3, 0, {});
  EXPECT_EQ(sentOf(ControlMessage::Kind::gesture).size(), 2u) << "not the host's while the view takes none";
  allowed = true;
  for (int i = 0; i < 2; ++i) gesture(Qt::SwipeNativeGesture, 3, 0, QPointF(60, 0));
  gestures.endSwipe();
  EXPECT_GT(sentOf(ControlMessage::Kind::gesture).size() + sentOf(ControlMessage::Kind::key).size(), 2u);
}
