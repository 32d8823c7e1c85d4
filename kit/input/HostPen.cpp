#include "kit/input/HostPen.h"

#include "kit/input/Datagram.h"

namespace zuzoze {

using PenKind = HostPenEvent::Kind;

HostPenEvent HostPen::event(PenKind kind) const {
  HostPenEvent e;
  e.kind = kind;
  e.held = held_;
  if (pen_) {
    e.sample = pen_->sample;
    if (!pen_->contact) e.sample.pressure = 0;
    e.contact = pen_->contact;
    e.eraser = pen_->eraser;
    e.barrel = pen_->barrel;
  }
  return e;
}

void HostPen::press(HostPenButton b, std::vector<HostPenEvent>& out) {
  held_ = b;
  out.push_back(event(PenKind::down(b)));
}

// Emits the up of the held button (its event still names it), then holds nothing.
void HostPen::release(std::vector<HostPenEvent>& out) {
  out.push_back(event(PenKind::up(*held_)));
  held_.reset();
}

std::vector<HostPenEvent> HostPen::leave() {
  std::vector<HostPenEvent> out;
  if (!pen_) return out;
  pen_->contact = false;
  pen_->barrel = false;
  if (held_) release(out);
  out.push_back(event(PenKind::leave()));
  pen_.reset();
  newest_.reset();
  return out;
}

std::vector<HostPenEvent> HostPen::state(const PenState& s) {
  std::vector<HostPenEvent> out;
  PenState stored = s;
  stored.index.reset();
  if (!s.inRange) {
    out = leave();
    receiver_.state(s.index);
    return out;
  }
  if (pen_ && pen_->eraser != s.eraser) out = leave();  // the pen was turned over

  if (!pen_) {
    PenState entering = stored;
    entering.contact = false;
    entering.barrel = false;
    pen_ = entering;
    out.push_back(event(PenKind::enter()));
    out.push_back(event(PenKind::move()));
    pen_ = stored;
    if (s.barrel) {
      if (!held_) press(HostPenButton::right, out);
    } else if (s.contact) {
      if (!held_) press(HostPenButton::left, out);
    }
    receiver_.state(s.index);
    return out;
  }

  const bool c0 = pen_->contact, b0 = pen_->barrel, c1 = s.contact, b1 = s.barrel;
  const bool barrelReleased = b0 && !b1;
  pen_ = stored;
  const bool holdsLeft = held_ == HostPenButton::left;
  const bool holdsRight = held_ == HostPenButton::right;
  if (b1 && !b0) {
    if (!c0) {
      if (!held_) {
        press(HostPenButton::right, out);
      } else {
        out.push_back(event(PenKind::move()));
      }
    } else if (c1) {
      out.push_back(event(PenKind::move()));
    } else if (holdsLeft) {
      release(out);
    } else {
      out.push_back(event(PenKind::move()));
    }
  } else if (c1 && !c0) {
    if (!held_) {
      press(HostPenButton::left, out);
    } else if (holdsRight && barrelReleased) {
      release(out);
    } else {
      out.push_back(event(PenKind::move()));
    }
  } else if (c0 && !c1) {
    if (holdsLeft || (holdsRight && barrelReleased)) {
      release(out);
    } else {
      out.push_back(event(PenKind::move()));
    }
  } else if (holdsRight && barrelReleased) {
    release(out);
  } else {
    out.push_back(event(PenKind::move()));
  }
  receiver_.state(s.index);
  return out;
}

std::vector<HostPenEvent> HostPen::datagram(const PenDatagram& d, double now) {
  std::vector<HostPenEvent> out;
  if (!pen_) return out;
  if (!d.index) {
    if (newest_ && !Datagram::isNewer(d.sequence, newest_->sequence) && now - newest_->at < 1.0) return out;
    newest_ = Newest{d.sequence, now};
  }
  for (const PenSample& s : receiver_.datagram(d)) {
    pen_->sample = s;
    out.push_back(event(PenKind::move()));
  }
  return out;
}

std::optional<HostPenEvent> HostPen::sample(std::uint16_t sequence, const PenSample& s, double now) {
  auto events = datagram(PenDatagram{sequence, s, std::nullopt, {}}, now);
  if (events.empty()) return std::nullopt;
  return events.back();
}

}  // namespace zuzoze
