// The client model's extra displays, put-away and cards, against fake windows:
// the limit of three, reopening after a lost connection, what closes forget,
// the close guard that stows instead, and the keys the cards take.
#include "tests/app/client/model/FakeWindows.h"
#include "tests/app/client/model/ModelFixture.h"

using namespace zuzoze;
using namespace vzclient;
using vztest::FakeExtra;
using vztest::FakeStow;
using vztest::pumpUntil;

namespace {

class ModelWindowsTest : public vztest::ModelTest {
 protected:
  void connectWith(std::vector<std::string> features, int displays, std::uint32_t current = 1,
                   PlimOptions options = {}) {
    fake = std::make_shared<FakeLinkSession>("Studio");
    link->results.push_back(fake);
    make(options);
    model->stowControl = &stow;
    model->extras().make = [this](std::uint32_t id, const std::string& name) {
      auto e = std::make_shared<FakeExtra>(id, name);
      made.push_back(e);
      return e;
    };
    model->connecting().connect(model->hosts().front());
    ASSERT_TRUE(pumpUntil([&] { return model->session() != nullptr; }));
    welcomeWithDisplays(*fake, std::move(features), displays, current);
  }
  FakeStow stow;
  std::shared_ptr<FakeLinkSession> fake;
  std::vector<std::shared_ptr<FakeExtra>> made;
};

}  // namespace

TEST_F(ModelWindowsTest, AllOtherDisplaysOpenUpToThreeThenCloseAndForget) {
  connectWith({"extraDisplays"}, 5);
  model->extras().toggleAll();
  ASSERT_EQ(model->extras().list().size(), 3u);
  std::vector<std::uint32_t> ids;
  for (auto& e : made) ids.push_back(e->displayID());
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{2, 3, 4}));
  EXPECT_EQ(model->session()->core().notice(), "No more than 3 displays in windows of their own.");
  EXPECT_EQ(made[0]->hostName, "Studio");
  EXPECT_DOUBLE_EQ(made[0]->aspect, 16.0 / 9.0);  // display 2 reports height 0
  EXPECT_DOUBLE_EQ(made[1]->aspect, 1.6);
  EXPECT_EQ(made[2]->place, 2);
  EXPECT_EQ(model->extras().wanted().size(), 3u);
  model->extras().toggleAll();
  EXPECT_TRUE(model->extras().list().empty());
  EXPECT_TRUE(model->extras().wanted().empty());
  for (auto& e : made) EXPECT_EQ(e->closes, 1);
}

TEST_F(ModelWindowsTest, ExtraDisplaysNeedTheFeatureAndAKnownDisplay) {
  connectWith({}, 3);
  model->extras().toggle(2);
  EXPECT_TRUE(made.empty());
  EXPECT_FALSE(model->extras().canShowMore());
  connectWith({"extraDisplays"}, 3);
  model->extras().toggle(9);
  EXPECT_TRUE(made.empty());
  EXPECT_TRUE(model->extras().wanted().empty());
  EXPECT_TRUE(model->extras().canShowMore());
  model->extras().toggle(2);
  ASSERT_EQ(made.size(), 1u);
  model->extras().toggle(2);
  EXPECT_EQ(made[0]->closes, 1);
  EXPECT_TRUE(model->extras().wanted().empty());
}

TEST_F(ModelWindowsTest, ALostWindowReopensThreeTimesThenTellsWhy) {
  connectWith({"extraDisplays"}, 2);
  model->extras().toggle(2);
  for (int loss = 1; loss <= 3; ++loss) {
    auto last = made.back();
    last->onClosed(*last, "The connection was lost.", true);
    EXPECT_TRUE(model->extras().list().empty());
    advance(1.9);
    EXPECT_EQ(made.size(), std::size_t(loss));
    advance(0.2);
    ASSERT_EQ(made.size(), std::size_t(loss + 1)) << "loss " << loss;
  }
  auto last = made.back();
  last->onClosed(*last, "The connection was lost.", true);
  advance(3);
  EXPECT_EQ(made.size(), 4u);
  EXPECT_TRUE(model->extras().wanted().empty());
  EXPECT_EQ(model->session()->core().notice(), "The window of D2 closed: The connection was lost.");
}

TEST_F(ModelWindowsTest, ClosingAnExtraWindowForgetsItWithoutANotice) {
  connectWith({"extraDisplays"}, 2);
  model->extras().toggle(2);
  model->session()->setNotice(std::nullopt);
  made[0]->onClosed(*made[0], std::nullopt, false);
  EXPECT_TRUE(model->extras().list().empty());
  EXPECT_TRUE(model->extras().wanted().empty());
  EXPECT_FALSE(model->session()->core().notice().has_value());
}

TEST_F(ModelWindowsTest, ClosingTheWindowStowsAndThePanelsCloseEndsTheSession) {
  connectWith({"extraDisplays", "windowList"}, 2);
  model->extras().toggle(2);
  model->cards().setShowWindows(true);
  EXPECT_FALSE(model->windowMayClose());  // a running session is put away instead
  EXPECT_TRUE(model->stowed());
  EXPECT_TRUE(stow.stowed);
  EXPECT_FALSE(model->cards().showWindows());
  EXPECT_TRUE(model->session()->core().stowed());
  EXPECT_TRUE(made[0]->hidden);
  model->stow();  // a second stow does nothing
  model->resume();
  EXPECT_FALSE(model->session()->core().stowed());
  EXPECT_FALSE(made[0]->hidden);
  EXPECT_EQ(stow.shown, std::vector<bool>{true});

  model->stow();
  EXPECT_TRUE(model->windowMayClose());  // already put away: the window may go
  model->closeStowed();
  EXPECT_EQ(stow.shown, (std::vector<bool>{true, false}));
  EXPECT_TRUE(model->session()->isClosed());
  EXPECT_EQ(made[0]->closes, 1);
  model->closeStowed();  // once
  EXPECT_EQ(stow.shown.size(), 2u);
}

TEST_F(ModelWindowsTest, NoStowWithoutAnAttachedWindow) {
  connectWith({}, 1);
  stow.window = false;
  EXPECT_FALSE(model->windowMayClose());
  EXPECT_FALSE(model->stowed());
}

TEST_F(ModelWindowsTest, CardsShowOneAtATimeAndTakeTheirKeys) {
  connectWith({"windowList"}, 2);
  WindowInfo a, b;
  a.id = 11, b.id = 12;
  fake->deliver(LinkEvent::control(ControlMessage::windows({{a, b}}).encoded()));
  ASSERT_TRUE(pumpUntil([&] { return model->session()->displays().windows().size() == 2; }));

  EXPECT_FALSE(model->cards().key(41));  // no card shown
  model->cards().setShowQuality(true);
  EXPECT_FALSE(model->cards().key(81)) << "arrows belong to the picker only";
  model->cards().setShowWindows(true);
  EXPECT_FALSE(model->cards().showQuality());
  EXPECT_TRUE(model->cards().key(81));
  EXPECT_EQ(model->session()->displays().pickedWindow(), 12u);
  EXPECT_TRUE(model->cards().key(82));
  EXPECT_EQ(model->session()->displays().pickedWindow(), 11u);
  EXPECT_TRUE(model->cards().key(40));
  EXPECT_FALSE(model->cards().showWindows());
  bool selected = false;
  for (auto& bytes : fake->sentControls())
    if (ControlMessage::decode(bytes).kind() == ControlMessage::Kind::selectWindow) selected = true;
  EXPECT_TRUE(selected);

  model->cards().setShowDisplays(true);
  model->session()->input().key(227, true);  // Command held: Escape goes to the host
  EXPECT_FALSE(model->cards().key(41));
  model->session()->input().key(227, false);
  EXPECT_TRUE(model->cards().key(41));
  EXPECT_FALSE(model->cards().showDisplays());
}

TEST_F(ModelWindowsTest, ScriptedStowAndExtraWindowActions) {
  PlimOptions o;
  o.closeAfter = {1, 3};
  o.resumeAfter = 2;
  o.dragStow = {{2.5, 300, -40, 0.5}, {1, 2}};  // a list of other than four numbers is left out
  o.closeExtraAfter = 4;
  connectWith({"extraDisplays"}, 2, 1, o);
  model->launch();
  model->extras().toggle(2);
  advance(4.1);
  EXPECT_EQ(stow.actions, (std::vector<std::string>{"close", "resume", "drag 300,-40 0.500000", "close"}));
  EXPECT_TRUE(model->extras().list().empty()) << "the first extra window was closed as its close button would";
  EXPECT_TRUE(model->extras().wanted().empty());
}
