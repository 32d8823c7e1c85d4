// The controls' actions that reach past the session: view commands go to the
// key extra-display window's view when it has one, the more menu lists and
// toggles displays in windows of their own, and Disconnect closes the model's
// current session whichever window's menu asked.
#include "app/client/controls/MoreMenu.h"
#include "app/client/controls/SessionSeam.h"
#include "tests/app/client/model/FakeWindows.h"
#include "tests/app/client/ui/ScreenFixture.h"

using namespace zuzoze;
using namespace vzclient;
using namespace vzclient::controls;
using vztest::FakeExtra;
using vztest::FakeView;

namespace {

class ControlsModelTest : public vztest::ScreenFixture {
 protected:
  void SetUp() override {
    make();
    model->extras().make = [this](std::uint32_t id, const std::string& name) {
      auto e = std::make_shared<FakeExtra>(id, name);
      made.push_back(e);
      return e;
    };
  }
  void TearDown() override {
    model->sessionView = nullptr;
    ScreenFixture::TearDown();
  }
  std::vector<std::shared_ptr<FakeExtra>> made;
};

}  // namespace

TEST_F(ControlsModelTest, ViewCommandsGoToTheKeyWindowsView) {
  connectWith({"extraDisplays", "displays"});
  deliverDisplays(1, 3);
  auto& session = *model->session();
  FakeView main;
  model->sessionView = &main;
  model->extras().toggle(2);
  ASSERT_EQ(made.size(), 1u);
  FakeView extra;
  made[0]->shownView = &extra;
  made[0]->key = true;

  perform(Action::captureMouse, *model, session);  // the strip's button
  EXPECT_TRUE(extra.isCaptured);
  EXPECT_FALSE(main.isCaptured);
  performMore(MoreAction::systemShortcuts, 0, false, *model, session);
  EXPECT_EQ(extra.commands, std::vector{PlimCommand::toggleSystemKeys});

  made[0]->shownView = nullptr;  // a key extra window without a view: the main view
  performMore(MoreAction::captureMouse, 0, false, *model, session);
  EXPECT_TRUE(main.isCaptured);
  made[0]->key = false;
  perform(Action::leaveFullScreen, *model, session);
  performMore(MoreAction::fullScreen, 0, false, *model, session);
  EXPECT_EQ(main.commands, (std::vector{PlimCommand::toggleFullscreen, PlimCommand::toggleFullscreen}));

  model->sessionView = nullptr;  // no view at all: nothing happens
  perform(Action::captureMouse, *model, session);
  performMore(MoreAction::fullScreen, 0, false, *model, session);
}

TEST_F(ControlsModelTest, DisplaysInWindowsOfTheirOwn) {
  connectWith({"extraDisplays", "displays"});
  deliverDisplays(1, 3);
  auto& session = *model->session();
  using O = MoreMenuState::OtherDisplay;
  EXPECT_EQ(MoreMenuState::make(*model, session).otherDisplays, (std::vector<O>{{2, "Right"}, {3, "Third"}}));
  performMore(MoreAction::ownWindow, 2, true, *model, session);
  auto state = MoreMenuState::make(*model, session);
  EXPECT_EQ(state.ownWindows, std::vector<std::uint32_t>{2});
  auto entries = moreMenuEntries(state);
  const auto sub = std::find_if(entries.begin(), entries.end(), [](auto& e) { return e.title == "In a Window of Its Own"; });
  ASSERT_NE(sub, entries.end());
  ASSERT_EQ(sub->rows.size(), 2u);
  EXPECT_TRUE(sub->rows[0].checked);
  EXPECT_FALSE(sub->rows[1].checked);

  performMore(MoreAction::ownWindow, 1, true, *model, session);  // the streamed display too
  EXPECT_EQ(MoreMenuState::make(*model, session).otherDisplays.size(), 3u);
  performMore(MoreAction::ownWindow, 2, false, *model, session);  // flipped off: closed
  EXPECT_EQ(made[0]->closes, 1);
  EXPECT_EQ(MoreMenuState::make(*model, session).ownWindows, std::vector<std::uint32_t>{1});
}

TEST_F(ControlsModelTest, DisconnectClosesTheModelsCurrentSession) {
  connectWith({});
  auto current = model->session();
  // A session of another window (an extra display's) asks: the model's own ends.
  auto other = PlimSession::make(current->host(), std::make_shared<FakeLinkSession>("Studio"),
                                 Viewport{800, 600, 1, "window"}, {}, false, 2, model->sessionServices());
  performMore(MoreAction::disconnect, 0, false, *model, *other);
  EXPECT_TRUE(current->isClosed());
  EXPECT_FALSE(other->isClosed());
  EXPECT_EQ(sentOf(ControlMessage::Kind::bye).size(), 1u);
  advance(0.3);
  ASSERT_TRUE(vztest::pumpUntil([&] { return model->session() == nullptr; }));
  perform(Action::disconnect, *model, *current);  // none left: nothing
  EXPECT_EQ(sentOf(ControlMessage::Kind::bye).size(), 1u);
}
