// Power assertions, user activity and the session lock over fake system calls.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "app/host/services/PowerAssertion.h"
#include "app/host/services/SessionLock.h"
#include "tests/app/host/LogLines.h"

using namespace vzhost;

namespace {

struct FakeInhibit : platform::PowerInhibit {};

TEST(PowerAssertion, BeginsOnceEndsOnceAndRetriesAfterAFailure) {
  vztest::LogLines log;
  int taken = 0;
  bool refuse = false;
  PowerAssertion display(PowerAssertion::Kind::display,
                         [&](platform::PowerInhibit::Kind kind, const std::string&, std::string* status)
                             -> std::unique_ptr<platform::PowerInhibit> {
                           EXPECT_EQ(kind, platform::PowerInhibit::Kind::display);
                           if (refuse) {
                             *status = "no power manager answered";
                             return nullptr;
                           }
                           ++taken;
                           return std::make_unique<FakeInhibit>();
                         });
  display.begin("Kuv Plim session with Pad");
  display.begin("Kuv Plim session with Pad");
  EXPECT_EQ(taken, 1);
  display.end();
  display.end();
  EXPECT_EQ(log.all(), (std::vector<std::string>{"power: keeping the computer and display awake (Kuv Plim session with Pad)",
                                                 "power: display assertion released"}));
  log.clear();
  refuse = true;
  display.begin("x");
  EXPECT_FALSE(display.held());
  refuse = false;
  display.begin("x");
  EXPECT_TRUE(display.held());
  EXPECT_EQ(log.all().front(), "power: assertion failed (no power manager answered)");

  log.clear();
  {
    PowerAssertion system(PowerAssertion::Kind::system,
                          [](auto, auto&, auto*) { return std::make_unique<FakeInhibit>(); });
    system.begin("Kuv Plim is hosting this computer");
  }  // dropping it ends it
  EXPECT_EQ(log.all(), (std::vector<std::string>{"power: keeping the computer awake (Kuv Plim is hosting this computer)",
                                                 "power: system assertion released"}));
}

TEST(UserActivity, DeclaresAtMostOnceEveryThreeSeconds) {
  vztest::LogLines log;
  double now = 1000;
  int declared = 0;
  std::optional<std::string> failure;
  UserActivity activity([&] { return now; }, [&] {
    ++declared;
    return failure;
  });
  for (int i = 0; i < 100; ++i) {
    activity.declare();
    now += 0.01;
  }
  EXPECT_EQ(declared, 1);
  now = 1002.99;
  activity.declare();
  EXPECT_EQ(declared, 1);
  now = 1003.0;
  failure = "no session bus";
  activity.declare();
  EXPECT_EQ(declared, 2);
  EXPECT_EQ(log.all(), (std::vector<std::string>{"power: declaring user activity failed (no session bus)"}));
}

// A system whose clock moves on by the time slept.
struct FakeSystem {
  double now = 50;
  bool locked = false;
  int requests = 0, displaySleeps = 0, lockAfterChecks = -1, checks = 0;
  platform::LockRequest answer{true, ""};
  std::optional<std::string> sleepError;
  SessionLock::System system() {
    return {[this] {
              ++checks;
              if (lockAfterChecks >= 0 && checks > lockAfterChecks) locked = true;
              return locked;
            },
            [this] {
              ++requests;
              return answer;
            },
            [this] {
              ++displaySleeps;
              return sleepError;
            },
            [this] { return now; }, [this](double s) { now += s; }};
  }
};

TEST(SessionLock, AlreadyLockedAsksNothing) {
  vztest::LogLines log;
  FakeSystem s;
  s.locked = true;
  EXPECT_TRUE(SessionLock(s.system()).lockNow());
  EXPECT_EQ(s.requests, 0);
  EXPECT_EQ(log.all(), (std::vector<std::string>{"privacy screen: the session ended; this computer is locked"}));
}

TEST(SessionLock, LockerThatLocksAfterAWhile) {
  vztest::LogLines log;
  FakeSystem s;
  s.lockAfterChecks = 5;
  s.answer.refusal = "busy";  // an answer with an error still waits for the lock
  EXPECT_TRUE(SessionLock(s.system()).lockNow());
  EXPECT_EQ(s.requests, 1);
  EXPECT_LT(s.now, 50.5);
  EXPECT_EQ(log.all(), (std::vector<std::string>{"privacy screen: the desktop answered busy when asked to lock this computer",
                                                 "privacy screen: the session ended; this computer is locked"}));
}

TEST(SessionLock, WithoutLockerTheDisplaySleepsAndAfterThreeSecondsItIsNotLocked) {
  vztest::LogLines log;
  FakeSystem s;
  s.answer = {false, ""};
  EXPECT_FALSE(SessionLock(s.system()).lockNow());
  EXPECT_EQ(s.displaySleeps, 1);
  EXPECT_NEAR(s.now, 53, 0.06);
  auto lines = log.all();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("privacy screen: this desktop has no way to lock at once", 0), 0u);
  EXPECT_EQ(lines[1], "privacy screen: asked the desktop to lock this computer, but it is not locked");
}

TEST(SessionLock, DisplayThatCannotSleepFailsAtOnce) {
  vztest::LogLines log;
  FakeSystem s;
  s.answer = {false, ""};
  s.sleepError = "No such file or directory";
  EXPECT_FALSE(SessionLock(s.system()).lockNow());
  EXPECT_EQ(s.now, 50);
  EXPECT_EQ(log.count("privacy screen: could not put the display to sleep (No such file or directory)"), 1);
  EXPECT_EQ(log.count("privacy screen: asked the desktop to lock this computer, but it is not locked"), 1);
}

TEST(SessionLock, AsynchronousLockAnswersOnTheMainThread) {
  vztest::LogLines log;
  FakeSystem s;
  s.lockAfterChecks = 3;
  std::optional<bool> answer;
  SessionLock(s.system()).lock([&](bool locked) { answer = locked; });
  QElapsedTimer t;
  t.start();
  while (!answer && t.elapsed() < 2000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(*answer);
  EXPECT_EQ(log.count("privacy screen: the session ended; this computer is locked"), 1);
}

}  // namespace
