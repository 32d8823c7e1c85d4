#pragma once
// A recording stand-in for GestureSelfTest::System: a clock that moves only by the script's
// waits, every input with the time it was given, the probe window's moves, and thumbnails and
// desktop numbers from the test.
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/host/selftest/GestureSelfTest.h"

namespace vzhost {

class FakeGestureSystem final : public GestureSelfTest::System {
 public:
  struct Input {
    double at;
    HostInputEvent event;
  };
  double now = 0;
  std::vector<Input> inputs;
  std::vector<std::string> calls;  // "show", "move", "activate", "close", "thumbnail 64x40", "notify", "terminate"
  std::optional<double> shownAt, terminatedAt;
  bool isTrusted = true;
  bool pointerOverProbe = true;
  bool places = true;  // false: a desktop whose windows cannot place themselves
  int pointerAfterLooks = 0;  // there: probeHasPointer() is true from this question on, counted from 0
  int pointerLooks = 0;
  zuzoze::Point pointerAt{500, 400};
  zuzoze::Rect display{0, 0, 1280, 800};
  std::vector<zuzoze::Rect> probeFrames;
  // Answers thumbnail(width, height); the n-th request is number n, from 0.
  std::function<GestureSelfTest::Thumbnail(int width, int height, int n)> thumbnails;
  std::deque<std::optional<std::uint64_t>> spaces;  // answered in order, then nothing
  int thumbnailCount = 0;
  std::optional<platform::BannerPlace> banners = platform::BannerPlace::topRight;

  void input(const HostInputEvent& event) override { inputs.push_back({now, event}); }
  bool trusted() override { return isTrusted; }
  void wait(double seconds) override { now += seconds; }
  zuzoze::Point pointer() override { return pointerAt; }
  zuzoze::Rect mainDisplay() override { return display; }
  void showProbe(zuzoze::Rect content) override {
    shownAt = now;
    probeFrames.push_back(content);
    calls.push_back("show");
  }
  void moveProbe(zuzoze::Rect content) override {
    probeFrames.push_back(content);
    calls.push_back("move");
  }
  bool probeContains(zuzoze::Point) override { return pointerOverProbe; }
  bool placesWindows() override { return places; }
  bool probeHasPointer() override { return pointerLooks++ >= pointerAfterLooks; }
  void activateProbe() override { calls.push_back("activate"); }
  void closeProbe() override { calls.push_back("close"); }
  GestureSelfTest::Thumbnail thumbnail(int width, int height) override {
    calls.push_back("thumbnail " + std::to_string(width) + "x" + std::to_string(height));
    const int n = thumbnailCount++;
    return thumbnails ? thumbnails(width, height, n) : GestureSelfTest::Thumbnail{};
  }
  // The same pictures in colour: a grey one given has its grey in each colour.
  GestureSelfTest::Picture picture(int width, int height) override {
    auto t = thumbnail(width, height);
    if (t.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) return t;
    GestureSelfTest::Picture colour;
    for (const auto grey : t) colour.insert(colour.end(), 3, grey);
    return colour;
  }
  std::optional<std::uint64_t> space() override {
    calls.push_back("space");
    if (spaces.empty()) return std::nullopt;
    const auto s = spaces.front();
    spaces.pop_front();
    return s;
  }
  void notify() override { calls.push_back("notify"); }
  std::optional<platform::BannerPlace> bannerPlace() override { return banners; }
  void terminate() override {
    terminatedAt = now;
    calls.push_back("terminate");
  }

  // The gesture steps given, with their times.
  std::vector<std::pair<double, zuzoze::GestureEvent>> gestures() const {
    std::vector<std::pair<double, zuzoze::GestureEvent>> out;
    for (const auto& i : inputs)
      if (auto* g = std::get_if<hostinput::Gesture>(&i.event)) out.push_back({i.at, g->event});
    return out;
  }
};

}  // namespace vzhost
