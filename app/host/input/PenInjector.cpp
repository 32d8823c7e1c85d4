// The client's pen through the host's pen state machine, posted on a tablet device where the
// system offers one (uinput), otherwise as the pointer: the tip as the left button, the
// barrel button as the right one, hovering as motion.
#include "app/host/input/PenInjector.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "app/host/common/HostLog.h"
#include "base/ThreadRole.h"

namespace vzhost {

using zuzoze::HostPenButton;
using zuzoze::HostPenEvent;
using Type = HostPenEvent::Type;

PenInjector::PenInjector(PenPosting& posting, bool spaced, std::function<double()> now, OpenTablet openTablet)
    : posting_(posting), spaced_(spaced), now_(std::move(now)), openTablet_(std::move(openTablet)) {}

void PenInjector::handle(const zuzoze::PenState& state) {
  VZ_ON_SEQUENCE(posting_.inputThread());
  std::vector<HostPenEvent> events;
  {
    std::lock_guard g(lock_);
    events = pen_.state(state);
  }
  for (auto& e : events) post(e);
}

void PenInjector::handleSample(std::uint16_t sequence, const zuzoze::PenSample& sample) {
  VZ_ON_SEQUENCE(posting_.inputThread());
  std::optional<HostPenEvent> event;
  {
    std::lock_guard g(lock_);
    event = pen_.sample(sequence, sample, now_());
  }
  if (event) post(*event);
}

void PenInjector::handleDatagram(const zuzoze::PenDatagram& datagram) {
  VZ_ON_SEQUENCE(posting_.inputThread());
  std::vector<HostPenEvent> events;
  {
    std::lock_guard g(lock_);
    events = pen_.datagram(datagram, now_());
    if (events.size() >= 2) recovered_ += static_cast<int>(events.size()) - 1;
  }
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Samples rebuilt from one datagram keep some of their spacing in time.
    if (i > 0 && spaced_) std::this_thread::sleep_for(std::chrono::milliseconds(4));
    post(events[i]);
  }
}

void PenInjector::release() {
  VZ_ON_SEQUENCE(posting_.inputThread());
  std::vector<HostPenEvent> events;
  {
    std::lock_guard g(lock_);
    events = pen_.leave();
  }
  for (auto& e : events) post(e);
}

int PenInjector::takeRecovered() {
  std::lock_guard g(lock_);
  return std::exchange(recovered_, 0);
}

// The tablet gets the pen's physical state; the button events HostPen makes for a pointer
// follow from it on the tablet's side.
platform::PenReport PenInjector::penReport(const HostPenEvent& e, zuzoze::Point at) {
  platform::PenReport r;
  r.inRange = e.kind.type != Type::leave;
  r.eraser = e.eraser;
  r.tip = r.inRange && e.contact;
  r.barrel = r.inRange && e.barrel;
  r.x = at.x;
  r.y = at.y;
  r.pressure = r.tip ? e.sample.pressure / 65535.0 : 0;
  r.tiltX = e.sample.tiltX;
  r.tiltY = e.sample.tiltY;
  r.twist = e.sample.twist;
  return r;
}

namespace {

std::string describe(const HostPenEvent& e, zuzoze::Point at) {
  std::string what;
  switch (e.kind.type) {
    case Type::down:
    case Type::up:
      what = std::string(e.kind.button == HostPenButton::right ? "right" : "left") +
             (e.kind.type == Type::down ? " down" : " up");
      break;
    case Type::enter: what = std::string("came (") + (e.eraser ? "eraser" : "tip") + ")"; break;
    case Type::leave: what = "went"; break;
    case Type::move: what = "moved"; break;
  }
  return "pen " + what + " at (" + std::to_string(static_cast<long long>(at.x)) + ", " +
         std::to_string(static_cast<long long>(at.y)) + ") pressure=" + std::to_string(e.sample.pressure) +
         " tilt=" + std::to_string(e.sample.tiltX) + "," + std::to_string(e.sample.tiltY) +
         " twist=" + std::to_string(e.sample.twist) + (e.barrel ? " barrel" : "");
}

platform::PointerButton desktopButton(const std::optional<HostPenButton>& b) {
  return b == HostPenButton::right ? platform::PointerButton::right : platform::PointerButton::left;
}

}  // namespace

void PenInjector::post(const HostPenEvent& event) {
  if (event.kind.type == Type::down) posting_.penTouched();
  const zuzoze::Point at = posting_.placePen({event.sample.x, event.sample.y});
  using Kind = InputPosting::Kind;
  if (event.kind.type == Type::move ? !posting_.noteMove()
                                    : !posting_.shouldPost(Kind::action, [&] { return describe(event, at); }))
    return;

  posting_.postExclusively([&](platform::DesktopInput* input) {
    if (!opened_) {
      opened_ = true;
      std::string why = "no pen tablet";
      if (openTablet_) tablet_ = openTablet_(&why);
      hostLog(tablet_ ? "input: the pen posts on a virtual tablet, with pressure and tilt"
                      : "input: the pen moves and clicks the pointer only (" + why + ")");
    }
    if (tablet_) {
      tablet_->post(penReport(event, at));
      return;
    }
    if (!input) return;
    switch (event.kind.type) {
      case Type::enter:
      case Type::move:
        input->moveToPoint(at.x, at.y);
        break;
      case Type::down:
      case Type::up:
        input->moveToPoint(at.x, at.y);
        input->button(desktopButton(event.kind.button), event.kind.type == Type::down);
        break;
      case Type::leave:
        break;
    }
    input->flush();
  });
}

}  // namespace vzhost
