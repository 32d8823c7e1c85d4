// The controls over a real session: the snapshot follows the host's welcome, and
// the strip's sound, data-saver and zoom actions act on the session.
#include "app/client/controls/SessionSeam.h"
#include "tests/app/client/session/SessionFixture.h"

using namespace zuzoze;
using namespace vzclient::controls;
using vztest::SessionFixture;

TEST_F(SessionFixture, ControlsFollowTheSessionAndActOnIt) {
  make();
  session->start();
  EXPECT_EQ(controlsInput(*session).hostName, host().displayName());
  welcomeWith({"audio", "dataSaver"}, "windows");
  auto in = controlsInput(*session);
  EXPECT_EQ(in.hostName, "Studio");
  EXPECT_TRUE(in.soundOn);
  auto items = stripItems(in);
  auto find = [&](Action a) {
    for (const auto& i : items)
      if (i.action == a) return true;
    return false;
  };
  EXPECT_TRUE(find(Action::sound) && find(Action::dataSaver) && find(Action::windowsKey));

  EXPECT_TRUE(performOnSession(Action::sound, *session));
  EXPECT_EQ(vzclient::UserDefaults::standard().boolean("sound"), false);
  EXPECT_FALSE(session->sound().soundOn());
  EXPECT_EQ(sentOf(ControlMessage::Kind::audio).back(), ControlMessage::audio(false));

  EXPECT_TRUE(performOnSession(Action::dataSaver, *session));
  EXPECT_EQ(sentOf(ControlMessage::Kind::dataSaver).back(), ControlMessage::dataSaver(true));
  EXPECT_TRUE(controlsInput(*session).dataSaver);

  performOnSession(Action::magnify, *session);
  EXPECT_DOUBLE_EQ(session->picture().zoom().scale, 1.5);
  EXPECT_TRUE(stripPlace(controlsInput(*session)).ends_with("1.5×"));
  performOnSession(Action::reduce, *session);
  EXPECT_DOUBLE_EQ(session->picture().zoom().scale, 1);
  for (int i = 0; i < 10; ++i) performOnSession(Action::magnify, *session);
  EXPECT_DOUBLE_EQ(session->picture().zoom().scale, 8);  // held at the maximum
  performOnSession(Action::wholeDisplay, *session);
  EXPECT_DOUBLE_EQ(session->picture().zoom().scale, 1);

  EXPECT_FALSE(performOnSession(Action::toggleStats, *session));
}
