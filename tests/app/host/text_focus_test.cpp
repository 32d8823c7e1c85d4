// The text-focus watcher: what it reports against a scripted check, then the focused text
// field of a real application over a private accessibility bus.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "LogLines.h"
#include "app/host/TextFocusWatcher.h"
#include "tests/support/Peers.h"

using namespace vzhost;

namespace {

// A check that answers from a script (the last answer repeats), counting its calls.
struct Script {
  std::mutex m;
  std::deque<std::pair<bool, std::string>> answers;
  std::pair<bool, std::string> last{false, "nothing focused in Finder"};
  std::atomic<int> calls{0};
  TextFocusWatcher::Check check() {
    return [this] {
      std::lock_guard g(m);
      ++calls;
      if (!answers.empty()) {
        last = answers.front();
        answers.pop_front();
      }
      return last;
    };
  }
};

struct Reports {
  std::mutex m;
  std::vector<bool> seen;
  std::function<void(bool)> callback() {
    return [this](bool b) {
      std::lock_guard g(m);
      seen.push_back(b);
    };
  }
  std::vector<bool> get() {
    std::lock_guard g(m);
    return seen;
  }
};

const TextFocusWatcher::Timing fast{0.001, 0.001};

}  // namespace

TEST(TextFocusWatcher, ReportsEachChangeOnceAndAgainAfterARestart) {
  vztest::LogLines log;
  Script script;
  script.answers = {{true, "entry in Notes"}, {true, "entry in Notes"}, {false, "push button in Notes"},
                    {true, "text in Mail, editable"}, {true, "text in Mail, editable"}};
  Reports reports;
  TextFocusWatcher watcher(script.check(), fast);
  watcher.start(reports.callback());
  ASSERT_TRUE(vztest::waitUntil([&] { return script.calls > 8; }));
  EXPECT_EQ(reports.get(), (std::vector<bool>{true, false, true}));

  // After a restart the same answer is reported again; after stop nothing more comes.
  watcher.stop();
  watcher.start(reports.callback());
  ASSERT_TRUE(vztest::waitUntil([&] { return reports.get().size() == 4; }));
  watcher.stop();
  const int calls = script.calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(script.calls, calls);
  EXPECT_EQ(reports.get().back(), true);
  EXPECT_EQ(log.all(), (std::vector<std::string>{"focus: text input (entry in Notes)",
                                                 "focus: no text input (push button in Notes)",
                                                 "focus: text input (text in Mail, editable)",
                                                 "focus: text input (text in Mail, editable)"}));
}

TEST(TextFocusWatcher, FirstPollComesAfterTheFirstDelay) {
  Script script;
  TextFocusWatcher watcher(script.check(), {30, 30});
  Reports reports;
  watcher.start(reports.callback());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  watcher.stop();  // stops at once, without waiting out the delay
  EXPECT_EQ(script.calls, 0);
}

// Xvfb with openbox, a private session bus, the accessibility bus launcher and a Qt
// application with accessibility on: the watcher sees its text field, then its button.
TEST(TextFocusWatcherAtspi, SeesTheFocusedTextFieldOfAnApplication) {
  vztest::XServer x(800, 600, true);
  if (!x.ready()) GTEST_SKIP() << "Xvfb or openbox is missing";
  vztest::AccessibilityBus bus(x.name());
  if (!bus.ready()) GTEST_SKIP() << bus.why();

  auto appEnv = bus.environment();
  appEnv["QT_QPA_PLATFORM"] = "xcb";
  appEnv["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
  vztest::LogLines log;
  for (const std::string focus : {"text", "button"}) {
    vztest::Process app({VZ_TEXT_FIELD_APP, focus}, appEnv);
    Reports reports;
    std::pair<bool, std::string> seen;
    TextFocusWatcher watcher([&] { return seen = TextFocusWatcher::focusedTextInput(); }, {0.05, 0.1});
    watcher.start(reports.callback());
    const bool wantText = focus == "text";
    // Qt's line edit is a "text" that is editable; its button a "push button".
    const std::string detail = wantText ? "text in Focus Probe, editable" : "push button in Focus Probe";
    EXPECT_TRUE(vztest::waitUntil(
        [&] {
          auto r = reports.get();
          return !r.empty() && r.back() == wantText && seen.second == detail;
        },
        std::chrono::seconds(15)))
        << focus << ": " << seen.second;
    watcher.stop();
  }
  EXPECT_EQ(log.count("focus: text input (text in Focus Probe, editable)"), 1);
}
