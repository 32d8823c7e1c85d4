#include "app/host/selftest/GestureSelfTest.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>

#include "app/host/common/HostLog.h"

namespace vzhost {

using zuzoze::GestureEvent;
using zuzoze::GesturePhase;
using zuzoze::NormalizedPoint;
using zuzoze::Point;
using zuzoze::Rect;

namespace {

std::string format(const char* pattern, double value) {
  char text[256];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// One whole gesture: began with 0, each value as a change `gap` apart, ended with 0.
void send(GestureSelfTest::System& s, GestureEvent::Kind kind, const std::vector<double>& values, double gap) {
  s.input(hostinput::Gesture{{kind, 0, GesturePhase::began}});
  for (double v : values) {
    s.wait(gap);
    s.input(hostinput::Gesture{{kind, v, GesturePhase::changed}});
  }
  s.wait(gap);
  s.input(hostinput::Gesture{{kind, 0, GesturePhase::ended}});
}

Rect probeAround(Point p) { return {p.x - 150, p.y - 100, 300, 200}; }

// The probe window under the pointer, the pointer in the middle of its content. Where windows
// cannot place themselves the probe fills the main display: the pointer goes to its middle, and
// the window says when it has it (five seconds at most: a busy compositor may take a while to
// show the new window and tell it).
void recenter(GestureSelfTest::System& s) {
  bool over = false;
  if (s.placesWindows()) {
    s.moveProbe(probeAround(s.pointer()));
    over = s.probeContains(s.pointer());
  } else {
    s.input(hostinput::MoveTo{NormalizedPoint::fromFractions(0.5, 0.5)});
    for (int look = 0; look < 50 && !(over = s.probeHasPointer()); ++look) s.wait(0.1);
  }
  hostLog(std::string("self-test: pointer is ") + (over ? "over" : "NOT over") + " the probe window");
}

}  // namespace

void GestureSelfTest::openProbe(System& s) {
  hostLog(std::string("self-test: trusted for input: ") + (s.trusted() ? "true" : "false"));
  s.showProbe(s.placesWindows() ? probeAround(s.pointer()) : s.mainDisplay());
}

void GestureSelfTest::probeScript(System& s, bool includeDock) {
  s.wait(1.0);
  recenter(s);
  s.wait(0.15);
  s.activateProbe();
  s.wait(0.4);
  hostLog("self-test: posting pinch (+0.10, +0.05)");
  send(s, GestureEvent::Kind::zoom, {0.10, 0.05}, 0.1);
  s.wait(0.3);
  recenter(s);
  s.wait(0.15);
  hostLog("self-test: posting rotation (4, -2 degrees)");
  send(s, GestureEvent::Kind::rotate, {4, -2}, 0.1);
  s.wait(0.5);
  s.closeProbe();
  if (includeDock) {
    const auto start = s.thumbnail(64, 40);
    struct Swipe {
      const char* posting;
      bool vertical;
      double value;
      const char* result;  // for the vertical ones
    };
    static const Swipe swipes[] = {
        {"self-test: posting swipe up", true, 0.04,
         "self-test: after swipe up, screen differs from the start by %.1f %% (the overview of all windows open)"},
        {"self-test: posting swipe down", true, -0.04, "self-test: after swipe down, by %.1f %% (closed again)"},
        {"self-test: posting swipe down", true, -0.04, "self-test: after swipe down, by %.1f %% (the overview of the application's windows open)"},
        {"self-test: posting swipe up", true, 0.04, "self-test: after swipe up, by %.1f %% (closed again)"},
        {"self-test: posting swipe left (next workspace)", false, -0.04, nullptr},
        {"self-test: posting swipe right (previous workspace)", false, 0.04, nullptr},
    };
    for (std::size_t i = 0; i < std::size(swipes); ++i) {
      const auto& w = swipes[i];
      // A workspace the desktop does not tell is no evidence that the swipe did nothing.
      const auto told = [&s](std::uint64_t& number) {
        const auto space = s.space();
        number = space.value_or(0);
        return space.has_value();
      };
      std::uint64_t before = 0, after = 0;
      const bool toldBefore = i == 4 && told(before);
      hostLog(w.posting);
      send(s, w.vertical ? GestureEvent::Kind::swipeVertical : GestureEvent::Kind::swipeHorizontal,
           std::vector<double>(12, w.value), 0.016);
      s.wait(1.5);
      if (w.vertical) {
        hostLog(format(w.result, difference(start, s.thumbnail(64, 40)) * 100));
        continue;
      }
      const bool toldAfter = told(after);
      if (i == 4 && toldBefore && toldAfter)
        hostLog("self-test: workspace " + std::to_string(before) + " -> " + std::to_string(after) +
                (after != before ? " (changed)" : " (no change)"));
      else if (i == 4)
        hostLog("self-test: workspace not told by the desktop; the swipe cannot be checked");
      else
        hostLog("self-test: workspace now " + (toldAfter ? std::to_string(after) : std::string("not told")));
    }
  }
  hostLog("self-test: done");
  s.wait(0.3);
  s.terminate();
}

namespace {

using platform::BannerPlace;

// Pixels where banners show in which a colour differs from the base by 25 or more; -1 when not
// comparable.
int bannerCount(const GestureSelfTest::Picture& base, const GestureSelfTest::Picture& now, BannerPlace place) {
  if (now.empty() || now.size() != base.size() || base.size() < 160 * 100 * 3) return -1;
  const int left = place == BannerPlace::topCentre ? 55 : 110, top = place == BannerPlace::bottomRight ? 70 : 0;
  int count = 0;
  for (int y = top; y < top + 30; ++y)
    for (int x = left; x < left + 50; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * 160 + static_cast<std::size_t>(x)) * 3;
      int most = 0;
      for (std::size_t c = i; c < i + 3; ++c) most = std::max(most, std::abs(int(now[c]) - int(base[c])));
      if (most >= 25) ++count;
    }
  return count;
}

}  // namespace

void GestureSelfTest::runScript(System& system, bool includeDock) {
  openProbe(system);
  probeScript(system, includeDock);
}

void GestureSelfTest::notificationScript(System& s) {
  const auto place = s.bannerPlace();
  if (!place) {
    hostLog("self-test: this desktop does not tell where it shows banners, so none can be looked for or swiped");
    hostLog("self-test: done");
    s.wait(0.3);
    s.terminate();
    return;
  }
  hostLog(std::string("self-test: this desktop shows banners at the ") +
          (*place == BannerPlace::topCentre ? "top centre" : *place == BannerPlace::topRight ? "top right" : "bottom right") +
          " of the main display; looking there");
  const Rect main = s.mainDisplay();
  const Point start = s.pointer();
  const double w = main.width > 0 ? main.width : 1, h = main.height > 0 ? main.height : 1;
  // The pointer in the middle of the main display, a point aside at each call, before each banner
  // and at each look while waiting: the user at the desk is active. GNOME Shell keeps a banner up
  // while its user is away (a later one waits behind it), and takes it away 2 s after the user
  // is back.
  int nudges = 0;
  const auto nudge = [&] { s.input(hostinput::MoveTo{NormalizedPoint::fromFractions(0.5 + (nudges++ % 2) / w, 0.5)}); };
  const auto look = [&] { return s.picture(160, 100); };
  nudge();
  // The base once the place has been still for 2.5 s (a banner already up gone, one coming in
  // shown), 8 s at most; without pictures at once.
  auto base = look();
  for (int still = 0, n = 0; !base.empty() && still < 5 && n < 16; ++n) {
    s.wait(0.5);
    nudge();
    auto now = look();
    still = bannerChange(base, now, *place) < 1 ? still + 1 : 0;
    base = std::move(now);
  }
  const auto change = [&] { return bannerChange(base, look(), *place); };
  // Asks for a banner and looks for it every 0.3 s until it shows, 1.8 s at most (GNOME Shell
  // shows one for about four seconds); without pictures, once at the end.
  auto banner = [&] {
    nudge();
    s.notify();
    double seen = -1;
    for (double waited = 0; waited < 1.79;) {
      const double step = base.empty() ? 1.8 : 0.3;
      s.wait(step);
      waited += step;
      if ((seen = change()) >= 1) break;
    }
    return seen;
  };
  const double first = banner();
  hostLog(format("self-test: banner shown, its place differs by %.1f %%", first));
  if (base.empty())
    hostLog("self-test: no picture of the main display could be taken (the desktop sends none, or the sharing was "
            "not granted); the swipe is posted anyway but cannot be checked");
  else if (first < 1)
    hostLog("self-test: no banner appeared (notifications from scripts may be off, or a Focus is on); the swipe is "
            "posted anyway but cannot be checked");
  s.wait(1.5);
  hostLog(format("self-test: control, 1.5 s later with no swipe: %.1f %%", change()));
  // Twelve looks, a second's wait after each one that still sees the first banner; none without a
  // first picture (each grab would wait for one in vain).
  double waited = 0;
  bool gone = base.empty();
  for (int n = 0; n < 12 && !gone; ++n)
    if (!(gone = change() <= 1)) {
      s.wait(1.0);
      nudge();
      waited += 1;
    }
  if (first >= 1)
    hostLog(gone ? format("self-test: the first banner went by itself %.0f s after the control", waited)
                 : std::string("self-test: the first banner is still there after 12 s; the second may wait behind it"));
  const double second = banner();
  hostLog(format("self-test: second banner shown, its place differs by %.1f %%", second));
  // Onto the banner: 190 points in from the right edge or the middle, 75 from the top or 100 from
  // the bottom (above a panel there).
  s.input(hostinput::MoveTo{NormalizedPoint::fromFractions(*place == BannerPlace::topCentre ? 0.5 : (w - 190) / w,
                                                           *place == BannerPlace::bottomRight ? (h - 100) / h : 75 / h)});
  s.wait(0.3);
  hostLog("self-test: posting two-finger swipe right on the banner");
  using zuzoze::MomentumPhase;
  using zuzoze::ScrollPhase;
  s.input(hostinput::Scroll{0, 0, ScrollPhase::mayBegin, MomentumPhase::none});
  s.input(hostinput::Scroll{2, 0, ScrollPhase::began, MomentumPhase::none});
  for (int i = 0; i < 25; ++i) {
    s.wait(0.008);
    s.input(hostinput::Scroll{12, 0, ScrollPhase::changed, MomentumPhase::none});
  }
  s.input(hostinput::Scroll{0, 0, ScrollPhase::ended, MomentumPhase::none});
  s.wait(1.2);
  const double after = change();
  char line[256];
  std::snprintf(line, sizeof line, "self-test: 1.2 s after the swipe its place differs by %.1f %% (%s)", after,
                verdict(second, after).c_str());
  hostLog(line);
  s.input(hostinput::MoveTo{NormalizedPoint::fromFractions((start.x - main.x) / w, (start.y - main.y) / h)});
  hostLog("self-test: done");
  s.wait(0.3);
  s.terminate();
}

double GestureSelfTest::difference(const Thumbnail& a, const Thumbnail& b) {
  if (a.empty() || a.size() != b.size()) return -1;
  std::size_t changed = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::abs(int(a[i]) - int(b[i])) >= 25) ++changed;
  return double(changed) / double(a.size());
}

double GestureSelfTest::bannerChange(const Picture& base, const Picture& now, platform::BannerPlace place) {
  const int count = bannerCount(base, now, place);
  return count < 0 ? -1 : count / 1500.0 * 100;
}

// A capture that failed after the swipe (-1) proves nothing: it is no dismissal.
std::string GestureSelfTest::verdict(double banner, double after) {
  if (!(banner >= 1) || !(after >= 0)) return "not checked";
  return after < banner / 3 ? "banner dismissed" : "banner still there";
}

std::string GestureSelfTest::recordLine(const platform::RecordedEvent& event) {
  std::string line = "record: type " + std::to_string(event.type) + " flags " + std::to_string(event.flags) + " |";
  for (const auto& f : event.fields) {
    if (f.integer == 0 && !(f.real < 0 || f.real > 0)) continue;
    line += " " + std::to_string(f.number) + "=" + std::to_string(f.integer);
    if (f.real != static_cast<double>(f.integer)) {
      char shortest[64];
      auto end = std::to_chars(shortest, shortest + sizeof shortest, f.real).ptr;
      line += "/" + std::string(shortest, end);
    }
  }
  if (line.back() == '|') line += ' ';
  return line;
}

std::optional<long long> GestureSelfTest::recordSeconds(double seconds) {
  // A single-shot timer waits at most INT_MAX milliseconds.
  if (!std::isfinite(seconds) || std::abs(seconds) > INT_MAX / 1000.0) return std::nullopt;
  return static_cast<long long>(std::trunc(seconds));
}

}  // namespace vzhost
