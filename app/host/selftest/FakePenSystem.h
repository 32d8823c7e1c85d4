#pragma once
// A recording stand-in for PenSelfTest::System. Its injectors are real InputInjectors posting
// into a FakeDesktopInput (and a FakePenTablet when the tablet is "there"); what the probe window
// receives is, unless the test answers itself, one plain mouse-moved event per pointer move
// posted since the step began; the cursor is where the last move put it.
#include <functional>
#include <string>
#include <vector>

#include "app/host/selftest/PenSelfTest.h"
#include "platform/FakePenTablet.h"
#include "platform/FakeDesktopInput.h"

namespace vzhost {

class FakePenSystem final : public PenSelfTest::System {
 public:
  std::vector<PenSelfTest::Screen> screenList{{1, "Main", {0, 0, 1280, 800}, zuzoze::Size{1280, 800}, 1}};
  std::optional<std::uint32_t> virtualID;  // what makeVirtualDisplay answers
  bool hasTablet = false;
  bool probeLands = true;
  std::optional<int> exitStatus;
  double now = 0;
  std::vector<std::string> calls;
  std::shared_ptr<platform::FakeDesktopInput::Log> x11 = std::make_shared<platform::FakeDesktopInput::Log>();
  std::shared_ptr<platform::FakePenTablet::Log> pen = std::make_shared<platform::FakePenTablet::Log>();
  // The probe window's events for step n (counted from 0 by clearRecorded); unset: the moves.
  std::function<std::vector<PenSelfTest::Got>(int step)> answer;

  bool trusted() override { return true; }
  zuzoze::Point cursor() override {
    std::lock_guard g(x11->lock);
    return {double(x11->pointer.first), double(x11->pointer.second)};
  }
  void warpCursor(zuzoze::Point at) override { calls.push_back("warp " + std::to_string(int(at.x)) + " " + std::to_string(int(at.y))); }
  std::optional<std::uint32_t> makeVirtualDisplay() override {
    calls.push_back("make virtual");
    return virtualID;
  }
  void removeVirtualDisplay() override { calls.push_back("remove virtual"); }
  bool tablet(std::string* why) override {
    if (!hasTablet && why) *why = "/dev/uinput: No such file or directory";
    return hasTablet;
  }
  std::vector<PenSelfTest::Screen> screens() override { return screenList; }
  std::shared_ptr<InputInjector> makeInjector(zuzoze::Rect bounds) override {
    InputInjector::Environment env;
    env.openInput = [log = x11] { return std::make_unique<platform::FakeDesktopInput>(log); };
    env.uptime = [this] { return now; };
    env.scheduleSummary = [](std::function<void()>) {};
    env.openPen = [this](std::string* why) -> std::unique_ptr<platform::PenTablet> {
      if (hasTablet) return std::make_unique<platform::FakePenTablet>(pen);
      if (why) *why = "/dev/uinput: No such file or directory";
      return nullptr;
    };
    return std::make_shared<InputInjector>(InputMode::inject, bounds, env);
  }
  void showProbe(std::size_t index) override { calls.push_back("show " + std::to_string(index)); }
  bool probeOnScreen(std::size_t) override { return probeLands; }
  void closeProbe() override { calls.push_back("close"); }
  void clearRecorded() override {
    ++step_;
    x11->take();
  }
  std::vector<PenSelfTest::Got> recorded() override {
    if (answer) return answer(step_);
    std::vector<PenSelfTest::Got> out;
    for (const auto& e : x11->take()) {
      int x, y;
      if (std::sscanf(e.c_str(), "move %d %d", &x, &y) != 2) continue;
      PenSelfTest::Got g;
      g.place = {double(x), double(y)};
      out.push_back(g);
    }
    return out;
  }
  void wait(double seconds) override { now += seconds; }
  void exit(int status) override { exitStatus = status; }

 private:
  int step_ = -1;
};

}  // namespace vzhost
