#pragma once
// A long session, as a user has one: the host executable shares a 1920x1080 Xvfb display with
// a terminal scrolling text, and the test client, paired through the project's rendezvous
// service, holds a QUIC session with it. Meanwhile the client types (a key pressed and released
// every 150 ms, the letters a to z over and over), moves the pointer (a datagram every 100 ms),
// pings the host every second, and puts text on the clipboard every 10 s; 5 s later the host's
// own clipboard changes and goes the other way. Every `sampleEvery` the resident memory and
// the open descriptors of the host, the client and the service are recorded.
//
// Afterwards: every key arrived in the host's X server in the order typed, every ping got its
// pong in order, every clipboard text arrived (the host's in order among the client's control
// messages), and the longest wait between two decoded pictures on the client.
// bench/soak.cpp runs it for half an hour; an end-to-end test runs it for two minutes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/ScreenContent.h"
#include "kit/input/Datagram.h"
#include "kit/protocol/ControlMessage.h"
#include "tests/e2e/HostLink.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/ProcStatus.h"
#include "tests/support/XClient.h"  // X11 last: its macros clash with kit names

namespace vzsoak {

using namespace std::chrono_literals;

// Resident kilobytes and open descriptors of a process; -1 each when it cannot be read.
struct Usage {
  long rssKiB = -1;
  long fds = -1;
};

inline Usage usageOf(pid_t pid) { return {vztest::residentKiB(pid), vztest::openDescriptors(pid)}; }

enum Role { host, client, service, roles };
inline const char* roleName(int r) { return r == host ? "host" : r == client ? "client" : "service"; }

struct Sample {
  double seconds = 0;
  Usage usage[roles];
};

struct Options {
  std::chrono::seconds duration{120};
  std::chrono::seconds sampleEvery{60};
  int fps = 30;
  bool relay = false;  // keep the session on the service's relay (both sides)
  // Called with each sample as it is taken (progress for a long run).
  std::function<void(const Sample&)> onSample;
};

struct Result {
  std::string failure;  // the session could not be set up or ended early; empty otherwise
  std::vector<Sample> samples;
  int keysTyped = 0, keysArrived = 0, keysOutOfOrder = 0;
  int pings = 0, pongs = 0, pongsOutOfOrder = 0;
  int clipsToHost = 0, clipsToHostArrived = 0;
  int clipsToClient = 0, clipsToClientArrived = 0, clipsToClientOutOfOrder = 0;
  double longestFreezeMs = 0;  // longest wait between two decoded pictures
  int longestFreezeAt = 0;     // in which of the client's report seconds
  int decodedFrames = 0;
  int reportSeconds = 0;
  std::vector<std::string> hostStats;  // the host's statistics lines
  std::string path;            // the session's last path on the client
  std::string hostLog, clientLog;

  // Largest growth of a role's memory (a fraction) or descriptors (a count) from the first
  // sample at or after `settled` seconds. Descriptors count only when two samples in a row hold
  // them: one open for a moment (a pipe of a clipboard transfer, say) when a sample was taken is
  // not kept, while a leak stays.
  double growth(int role, double settled, bool descriptors) const {
    const Sample *base = nullptr, *previous = nullptr;
    double most = 0;
    for (const auto& s : samples) {
      if (s.seconds < settled) continue;
      if (!base) base = &s;
      else if (descriptors)
        most = std::max(most, double(std::min(s.usage[role].fds, previous->usage[role].fds) - base->usage[role].fds));
      else most = std::max(most, double(s.usage[role].rssKiB) / double(base->usage[role].rssKiB) - 1);
      previous = &s;
    }
    return most;
  }
  double rssGrowth(int role, double settled) const { return growth(role, settled, false); }
  long fdGrowth(int role, double settled) const { return long(growth(role, settled, true)); }
};

namespace detail {

// Presses arriving at the focused window, as keysym names, read on a thread of their own.
class KeyRecorder {
 public:
  KeyRecorder() {
    target_ = x_.focusedTarget(0x336699, 160, 120);
    thread_ = std::thread([this] {
      while (!stop_) {
        while (XPending(x_.display())) {
          XEvent e;
          XNextEvent(x_.display(), &e);
          if (e.type != KeyPress) continue;
          const char* name = XKeysymToString(XLookupKeysym(&e.xkey, 0));
          std::lock_guard g(lock_);
          keys_.push_back(name ? name : "?");
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~KeyRecorder() {
    stop_ = true;
    thread_.join();
  }
  bool ok() const { return x_.ok(); }
  std::vector<std::string> keys() {
    std::lock_guard g(lock_);
    return keys_;
  }

 private:
  vztest::XClient x_;
  Window target_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> keys_;
  std::thread thread_;
};

}  // namespace detail

inline Result run(const Options& o) {
  using zuzoze::ControlMessage;
  Result r;
  vztest::XServer x(1920, 1080);
  if (!x.ready()) return r.failure = "no Xvfb", r;
  detail::KeyRecorder keys;
  if (!keys.ok()) return r.failure = "cannot open the X display", r;
  vzbench::ScreenContent content(x.name(), vzbench::Screen::desktop);
  vztest::ServiceProcess service;
  std::vector<std::string> hostArgs{"--source", "display", "--fps", std::to_string(o.fps), "--auto-approve-pairing",
                                    "--no-audio"};
  if (o.relay) hostArgs.push_back("--force-relay");
  vztest::HostProcess host(x.name(), hostArgs, {}, service.base_url());
  if (!host.link.starts_with("vuzorud://pair?")) return r.failure = "the host did not open pairing:\n" + host->text(), r;
  std::vector<std::string> clientArgs{"--report"};
  if (o.relay) clientArgs.push_back("--force-relay");
  auto c = vztest::testClient(host.link, "Soak", clientArgs);
  c->write("send " + vztest::hello("Soak", {"mouse", "clipboard"}, 1920, 1080));
  if (!vztest::waitControl(*c, ControlMessage::Kind::welcome, 20s))
    return r.failure = "no welcome:\n" + c->text() + host->text(), r;

  const pid_t pids[roles] = {host->pid(), c->pid(), service.pid()};
  auto sample = [&](double seconds) {
    Sample s{seconds, {}};
    for (int i = 0; i < roles; ++i) s.usage[i] = usageOf(pids[i]);
    r.samples.push_back(s);
    if (o.onSample) o.onSample(s);
  };

  zuzoze::DatagramSequencer sequencer;
  std::vector<std::string> typed;
  std::vector<std::string> clipsToClient;
  std::string pendingClip;  // the client's last clipboard text, checked on the host 4 s later
  const auto start = std::chrono::steady_clock::now();
  auto nextSample = start;
  for (long tick = 0;; ++tick) {  // 50 ms ticks
    const auto now = start + tick * 50ms;
    std::this_thread::sleep_until(now);
    if (now - start >= o.duration) break;
    if (now >= nextSample) {
      sample(std::chrono::duration<double>(now - start).count());
      nextSample += o.sampleEvery;
    }
    if (tick % 3 == 0) {
      const int letter = int(typed.size() % 26);
      typed.push_back(std::string(1, char('a' + letter)));
      c->write("send " + vztest::json(ControlMessage::key(zuzoze::KeyEvent{4 + letter, true, {}})));
      c->write("send " + vztest::json(ControlMessage::key(zuzoze::KeyEvent{4 + letter, false, {}})));
    }
    if (tick % 2 == 0) {
      const double a = double(tick) / 40;
      c->write("datagram " + vztest::hex(sequencer
                                             .make(zuzoze::datagram::PointerAbsolute{zuzoze::NormalizedPoint::fromFractions(
                                                 0.5 + 0.2 * std::cos(a), 0.5 + 0.2 * std::sin(a))})
                                             .encoded()));
    }
    if (tick % 20 == 0)
      c->write("send " + vztest::json(ControlMessage::ping(zuzoze::ClockPing{std::uint32_t(++r.pings), 0})));
    if (tick % 200 == 0) {
      pendingClip = "to the host " + std::to_string(++r.clipsToHost);
      c->write("send " + vztest::json(ControlMessage::clipboard(zuzoze::ClipboardContent{pendingClip})));
    } else if (tick % 200 == 80 && !pendingClip.empty()) {
      if (vztest::run({"xclip", "-selection", "clipboard", "-o"}, {{"DISPLAY", x.name()}}) == pendingClip)
        ++r.clipsToHostArrived;
    } else if (tick % 200 == 100) {
      clipsToClient.push_back("from the host " + std::to_string(clipsToClient.size() + 1));
      vztest::run({"sh", "-c", "printf '%s' '" + clipsToClient.back() + "' | xclip -selection clipboard -i"},
                  {{"DISPLAY", x.name()}});
    }
    if (host->wait(0ms) || c->wait(0ms)) {
      r.failure = "a process ended during the session";
      break;
    }
  }
  sample(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  std::this_thread::sleep_for(3s);  // what is on its way arrives

  r.keysTyped = int(typed.size());
  const auto arrived = keys.keys();
  r.keysArrived = int(arrived.size());
  for (std::size_t i = 0; i < arrived.size(); ++i)
    if (i >= typed.size() || arrived[i] != typed[i]) ++r.keysOutOfOrder;
  r.clipsToClient = int(clipsToClient.size());
  std::uint32_t lastPong = 0;
  std::size_t nextClip = 0;
  for (const auto& l : c->lines()) {
    if (l.rfind("control ", 0) == 0) {
      const auto body = l.substr(8);
      try {
        auto m = ControlMessage::decode(zuzoze::Bytes(body.begin(), body.end()));
        if (m.kind() == ControlMessage::Kind::pong) {
          ++r.pongs;
          if (m.as<zuzoze::ClockPong>().id != lastPong + 1) ++r.pongsOutOfOrder;
          lastPong = m.as<zuzoze::ClockPong>().id;
        } else if (m.kind() == ControlMessage::Kind::clipboard) {
          const auto& text = m.as<zuzoze::ClipboardContent>().text;
          if (!text.starts_with("from the host ")) continue;
          if (nextClip < clipsToClient.size() && text == clipsToClient[nextClip]) ++r.clipsToClientArrived, ++nextClip;
          else ++r.clipsToClientOutOfOrder;
        }
      } catch (const std::exception&) {
      }
    } else if (auto at = l.find("longest gap "); l.rfind("client: ", 0) == 0 && at != std::string::npos) {
      ++r.reportSeconds;
      if (const double gap = std::atof(l.c_str() + at + 12); gap > r.longestFreezeMs) {
        r.longestFreezeMs = gap;
        r.longestFreezeAt = r.reportSeconds;
      }
      r.decodedFrames += std::atoi(l.c_str() + 8);
    } else if (l.rfind("closed ", 0) == 0 && r.failure.empty()) {
      r.failure = "the session closed: " + l;
    }
  }
  for (const auto& l : host->lines()) {
    if (l.find("session: path ") != std::string::npos) r.path = l.substr(l.find("session: path ") + 14);
    if (l.find("stats: ") != std::string::npos) r.hostStats.push_back(l);
  }
  r.hostLog = host->text();
  r.clientLog = c->text();
  return r;
}

}  // namespace vzsoak
