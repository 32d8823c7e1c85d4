// The portal's input calls against a stand-in portal on a private bus
// (portal_input_standin.py): what goes out together, and what an answer, a refusal and a
// silence each count as.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/DBus.h"
#include "platform/linux/wayland/PortalInput.h"
#include "tests/e2e/LineProcess.h"
#include "tests/support/Peers.h"

using namespace std::chrono_literals;
using platform::portal::Arg;
using platform::portal::InputAnswer;
using platform::portal::InputCall;
using platform::portal::inputCalls;
using vztest::LineProcess;

namespace {

class PortalInput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus_.ready()) GTEST_SKIP() << "no dbus-daemon";
    portal_ = std::make_unique<LineProcess>(
        std::vector<std::string>{"/usr/bin/python3", std::string(VZ_PLATFORM_TESTS) + "/portal_input_standin.py"},
        std::vector<std::pair<std::string, std::string>>{{"DBUS_SESSION_BUS_ADDRESS", bus_.address()}});
    ASSERT_TRUE(portal_->waitForText("ready", 20s)) << portal_->text();
    std::string error;
    conn_ = platform::dbus::openPrivate(false, &error);
    ASSERT_NE(conn_, nullptr) << error;
  }
  static InputCall keysym(std::uint32_t sym, bool down) {
    return {"NotifyKeyboardKeysym", {Arg::i32(std::int32_t(sym)), Arg::u32(down)}, {}};
  }
  std::vector<InputAnswer> send(const std::vector<InputCall>& calls) { return inputCalls(conn_.get(), "/session/1", calls); }
  // The stand-in's lines from `from` on.
  std::vector<std::string> seen(std::size_t from = 0) {
    auto all = portal_->lines();
    return {all.begin() + std::min(from, all.size()), all.end()};
  }

  vztest::DBusBus bus_;
  std::unique_ptr<LineProcess> portal_;
  platform::dbus::Connection conn_;
};

// A key's release reaches a desktop that has not yet answered its press: a desktop slow to
// answer never holds the key for the length of a round trip.
TEST_F(PortalInput, AKeysReleaseGoesOutBeforeItsPressIsAnswered) {
  const auto from = portal_->lines().size();
  const auto answers = send({keysym('a', true), keysym('a', false)});
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& a : answers) EXPECT_EQ(a.outcome, InputAnswer::Outcome::taken) << a.why;
  ASSERT_TRUE(portal_->waitForText("answered up 61", 5s, from)) << portal_->text();
  EXPECT_EQ(seen(from), (std::vector<std::string>{"down 61", "up 61", "answered down 61", "answered up 61"}));
  // The answers' order is the portal's: the release answered first is told apart.
  const auto swapped = send({keysym(0xf00d, true), keysym(0xf00d, false)});
  ASSERT_EQ(swapped.size(), 2u);
  EXPECT_LT(swapped[1].serial, swapped[0].serial);
}

// A refusal is the desktop's word that the event was not injected; a call left unanswered in
// time may still have landed: the two are counted apart, each naming its call.
TEST_F(PortalInput, ARefusalAndASilenceAreToldApart) {
  const auto answers =
      send({keysym(0xdead, true), keysym(0xbeef, true),
            {"NotifyPointerMotion", {Arg::dbl(3), Arg::dbl(-2)}, {}}});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].outcome, InputAnswer::Outcome::refused);
  EXPECT_EQ(answers[0].why, "NotifyKeyboardKeysym: Invalid key");
  EXPECT_EQ(answers[1].outcome, InputAnswer::Outcome::unanswered);
  EXPECT_EQ(answers[1].why, "NotifyKeyboardKeysym: no answer within 1000 ms");
  EXPECT_EQ(answers[2].outcome, InputAnswer::Outcome::taken) << answers[2].why;
  EXPECT_TRUE(portal_->waitForText("moved 3 -2", 5s)) << portal_->text();
  // Both calls of a key answered too late: each is counted.
  const auto late = send({keysym(0xbead, true), keysym(0xbead, false)});
  ASSERT_EQ(late.size(), 2u);
  for (const auto& a : late) EXPECT_EQ(a.outcome, InputAnswer::Outcome::unanswered) << a.why;
}

}  // namespace
