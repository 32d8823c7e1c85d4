// The text-focus watcher: what it reports from a scripted source, then the focus in real
// applications over a private accessibility bus, followed by its events.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "tests/app/host/LogLines.h"
#include "app/host/services/TextFocusWatcher.h"
#include "tests/support/Peers.h"

using namespace vzhost;

namespace {

// A source the test drives: it hands answers to whoever follows.
struct Script {
  std::mutex m;
  std::function<void(const TextFocusWatcher::Answer&)> follower;
  TextFocusWatcher::Source source() {
    return {[this](std::function<void(const TextFocusWatcher::Answer&)> f) {
              std::lock_guard g(m);
              follower = std::move(f);
              return std::uint64_t{1};
            },
            [this](std::uint64_t) {
              std::lock_guard g(m);
              follower = nullptr;
            }};
  }
  void answer(bool editable, const std::string& detail) {
    std::lock_guard g(m);
    if (follower) follower({editable, detail});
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

}  // namespace

TEST(TextFocusWatcher, ReportsEachChangeOnceAndAgainAfterARestart) {
  vztest::LogLines log;
  Script script;
  Reports reports;
  TextFocusWatcher watcher(script.source());
  watcher.start(reports.callback());
  for (auto [editable, detail] : std::vector<std::pair<bool, std::string>>{{true, "entry in Notes"},
                                                                            {true, "entry in Notes"},
                                                                            {false, "push button in Notes"},
                                                                            {true, "text in Mail, editable"},
                                                                            {true, "text in Mail, editable"}})
    script.answer(editable, detail);
  EXPECT_EQ(reports.get(), (std::vector<bool>{true, false, true}));

  // After a restart the same answer is reported again; after stop nothing more comes.
  watcher.stop();
  script.answer(false, "push button in Notes");
  watcher.start(reports.callback());
  script.answer(true, "text in Mail, editable");
  watcher.stop();
  script.answer(false, "push button in Notes");
  EXPECT_EQ(reports.get(), (std::vector<bool>{true, false, true, true}));
  EXPECT_EQ(log.all(), (std::vector<std::string>{"focus: text input (entry in Notes)",
                                                 "focus: no text input (push button in Notes)",
                                                 "focus: text input (text in Mail, editable)",
                                                 "focus: text input (text in Mail, editable)"}));
}

// Xvfb with openbox, a private session bus, the accessibility bus launcher and Qt applications
// with accessibility on. The watcher follows the focus by events: Tab moves it between the
// text field and the button, another application's window takes it; a stop returns at once
// even while an application does not answer the bus.
TEST(TextFocusWatcherAtspi, FollowsTheFocusAcrossWidgetsAndApplications) {
  vztest::peers::XServer x(800, 600, true);
  if (!x.ready()) GTEST_SKIP() << "Xvfb or openbox is missing";
  vztest::AccessibilityBus bus(x.name());
  if (!bus.ready()) GTEST_SKIP() << bus.why();
  auto appEnv = bus.environment();
  appEnv["QT_QPA_PLATFORM"] = "xcb";
  appEnv["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
  const std::map<std::string, std::string> xEnv{{"DISPLAY", x.name()}};

  vztest::LogLines log;
  vztest::Process first({VZ_TEXT_FIELD_APP, "text"}, appEnv);
  ASSERT_TRUE(vztest::waitUntil([&] { return !vztest::run({"xdotool", "search", "--name", "Focus Probe"}, xEnv).empty(); }));
  vztest::waitUntil([&] {
    return vztest::run({"xdotool", "getwindowfocus", "getwindowname"}, xEnv).find("Focus Probe") != std::string::npos;
  });
  Reports reports;
  TextFocusWatcher watcher;
  watcher.start(reports.callback());
  auto seen = [&](std::vector<bool> want) {
    return vztest::waitUntil([&] { return reports.get() == want; }, std::chrono::seconds(15));
  };
  ASSERT_TRUE(seen({true})) << "the first answer";
  vztest::run({"xdotool", "key", "Tab"}, xEnv);
  EXPECT_TRUE(seen({true, false})) << "Tab to the button";
  vztest::run({"xdotool", "key", "Tab"}, xEnv);
  EXPECT_TRUE(seen({true, false, true})) << "Tab back to the text field";
  vztest::Process second({VZ_TEXT_FIELD_APP, "button"}, appEnv);
  EXPECT_TRUE(seen({true, false, true, false})) << "another application's button";
  EXPECT_EQ(log.count("focus: text input (text in Focus Probe, editable)"), 2);
  EXPECT_EQ(log.count("focus: no text input (push button in Focus Probe)"), 2);
  watcher.stop();

  // A new watch looks through the desktop, where a stopped application holds every request
  // to it for the bus's time-out: stopping meanwhile does not wait for that.
  ::kill(second.pid(), SIGSTOP);
  std::atomic<int> later{0};
  watcher.start([&](bool) { ++later; });
  std::this_thread::sleep_for(std::chrono::milliseconds(210));
  const auto before = std::chrono::steady_clock::now();
  watcher.stop();
  const auto took = std::chrono::steady_clock::now() - before;
  const int atStop = later;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ::kill(second.pid(), SIGCONT);
  EXPECT_LT(took, std::chrono::milliseconds(100));
  EXPECT_EQ(later, atStop) << "an answer came after stop";
}
