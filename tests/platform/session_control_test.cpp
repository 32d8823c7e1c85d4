// Lock, power and activity calls as a mock ScreenSaver and a mock login1 see them.
#include <gtest/gtest.h>

#include "platform/SessionControl.h"
#include "tests/support/Peers.h"

namespace {

// A private session bus with a mock org.freedesktop.ScreenSaver whose Lock really
// locks (GetActive turns true), and a private "system" bus with the logind template.
class SessionControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vztest::haveDbusMock() || !vztest::haveProgram("gdbus")) GTEST_SKIP() << "python3-dbusmock or gdbus missing";
    unsetenv("DISPLAY");
    session_ = std::make_unique<vztest::DBusBus>("DBUS_SESSION_BUS_ADDRESS");
    system_ = std::make_unique<vztest::DBusBus>("DBUS_SYSTEM_BUS_ADDRESS");
    if (!session_->ready() || !system_->ready()) GTEST_SKIP() << "dbus-daemon could not be started";
  }
  void startScreenSaver(const std::string& lockCode = "self.locked = True") {
    saver_ = std::make_unique<vztest::DBusMock>(
        session_->address(), false,
        std::vector<std::string>{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                 "org.freedesktop.ScreenSaver"},
        "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver");
    ASSERT_TRUE(saver_->ready());
    int st = -1;
    saver_->call("org.freedesktop.DBus.Mock.AddMethods",
                 {"org.freedesktop.ScreenSaver",
                  "[('Inhibit','ss','u','ret = 42'),('UnInhibit','u','',''),"
                  "('GetActive','','b','ret = getattr(self, \"locked\", False)'),"
                  "('SimulateUserActivity','','',''),('Lock','','','" + lockCode + "')]"},
                 &st);
    ASSERT_EQ(st, 0);
  }
  void startLogind() {
    logind_ = std::make_unique<vztest::DBusMock>(system_->address(), true,
                                                 std::vector<std::string>{"--template", "logind"},
                                                 "org.freedesktop.login1", "/org/freedesktop/login1");
    ASSERT_TRUE(logind_->ready());
    logind_->call("org.freedesktop.DBus.Mock.AddSession", {"s1", "seat0", "1000", "user", "true"});
    setenv("XDG_SESSION_ID", "s1", 1);
  }
  void TearDown() override { unsetenv("XDG_SESSION_ID"); }

  std::unique_ptr<vztest::DBusBus> session_, system_;
  std::unique_ptr<vztest::DBusMock> saver_, logind_;
};

TEST_F(SessionControlTest, ScreenSaverLocksAndReportsTheLock) {
  startScreenSaver();
  EXPECT_FALSE(platform::screenLocked());
  auto r = platform::requestLock();
  EXPECT_TRUE(r.available);
  EXPECT_EQ(r.refusal, "");
  EXPECT_TRUE(platform::screenLocked());
  EXPECT_NE(saver_->calls().find("'Lock'"), std::string::npos);
}

TEST_F(SessionControlTest, Login1LocksTheSessionWhenThereIsNoScreenSaver) {
  startLogind();
  EXPECT_FALSE(platform::screenLocked());
  EXPECT_TRUE(platform::requestLock().available);
  EXPECT_NE(logind_->calls("/org/freedesktop/login1/session/s1").find("'Lock'"), std::string::npos);
  // A screen locker that answers login1's Lock signal sets the hint.
  logind_->call("org.freedesktop.login1.Session.SetLockedHint", {"true"}, nullptr, "/org/freedesktop/login1/session/s1");
  EXPECT_TRUE(platform::screenLocked());
}

TEST_F(SessionControlTest, NothingToAskMeansNoLockAndNotLocked) {
  auto r = platform::requestLock();
  EXPECT_FALSE(r.available);
  EXPECT_FALSE(platform::screenLocked());
}

TEST_F(SessionControlTest, RefusalIsReportedAsTheServicesAnswer) {
  startScreenSaver("raise dbus.exceptions.DBusException(\"not now\", name=\"org.example.Denied\")");
  auto r = platform::requestLock();
  EXPECT_TRUE(r.available);
  EXPECT_EQ(r.refusal, "not now");
  EXPECT_FALSE(platform::screenLocked());
}

TEST_F(SessionControlTest, DisplayInhibitIsHeldUntilReleased) {
  startScreenSaver();
  startLogind();
  std::string status;
  auto held = platform::PowerInhibit::take(platform::PowerInhibit::Kind::display, "session with Pad", &status);
  ASSERT_TRUE(held) << status;
  EXPECT_NE(saver_->calls().find("'Inhibit', [<'vuzorud'>, <'session with Pad'>]"), std::string::npos) << saver_->calls();
  EXPECT_NE(logind_->call("org.freedesktop.login1.Manager.ListInhibitors").find("session with Pad"), std::string::npos);
  held.reset();
  EXPECT_NE(saver_->calls().find("'UnInhibit', [<uint32 42>]"), std::string::npos) << saver_->calls();
  EXPECT_TRUE(vztest::waitUntil([&] {
    return logind_->call("org.freedesktop.login1.Manager.ListInhibitors").find("session with Pad") == std::string::npos;
  }));
}

TEST_F(SessionControlTest, SystemInhibitUsesLogin1OnlyAndFailsWithoutIt) {
  startScreenSaver();
  std::string status;
  EXPECT_FALSE(platform::PowerInhibit::take(platform::PowerInhibit::Kind::system, "hosting", &status));
  EXPECT_NE(status.find("no power manager answered"), std::string::npos);
  EXPECT_EQ(saver_->calls().find("'Inhibit'"), std::string::npos);
  startLogind();
  EXPECT_TRUE(platform::PowerInhibit::take(platform::PowerInhibit::Kind::system, "hosting", &status));
}

TEST_F(SessionControlTest, UserActivityReachesTheScreenSaver) {
  EXPECT_TRUE(platform::declareUserActivity().has_value());  // nobody to tell
  startScreenSaver();
  EXPECT_FALSE(platform::declareUserActivity().has_value());
  EXPECT_NE(saver_->calls().find("'SimulateUserActivity'"), std::string::npos);
}

}  // namespace
