#pragma once
// The host's pen: merges "pen" states (reliable, in order) and pen datagrams
// (lost, late or repeated) into one ordered list of pointer events, holding at
// most one button (the tip as left, the barrel button as right) and releasing
// what it pressed. A plain value: the input injector serialises every call.
#include <optional>
#include <vector>

#include "kit/input/PenDatagram.h"
#include "kit/protocol/PenState.h"

namespace zuzoze {

enum class HostPenButton { left, right };

struct HostPenEvent {
  enum class Type { down, up, enter, leave, move };
  struct Kind {
    Type type = Type::move;
    std::optional<HostPenButton> button;  // for down and up
    static Kind down(HostPenButton b) { return {Type::down, b}; }
    static Kind up(HostPenButton b) { return {Type::up, b}; }
    static Kind enter() { return {Type::enter, std::nullopt}; }
    static Kind leave() { return {Type::leave, std::nullopt}; }
    static Kind move() { return {Type::move, std::nullopt}; }
    bool operator==(const Kind&) const = default;
  };

  Kind kind;
  PenSample sample;  // pressure 0 unless contact
  std::optional<HostPenButton> held;
  bool contact = false;
  bool eraser = false;
  bool barrel = false;

  bool operator==(const HostPenEvent&) const = default;
};

class HostPen {
 public:
  bool inRange() const { return pen_.has_value(); }
  std::vector<HostPenEvent> state(const PenState& s);
  // `now`: seconds on the host's monotonic clock.
  std::vector<HostPenEvent> datagram(const PenDatagram& d, double now);
  std::optional<HostPenEvent> sample(std::uint16_t sequence, const PenSample& s, double now);
  std::vector<HostPenEvent> leave();

 private:
  struct Newest {
    std::uint16_t sequence;
    double at;
  };
  HostPenEvent event(HostPenEvent::Kind kind) const;
  void press(HostPenButton b, std::vector<HostPenEvent>& out);
  void release(std::vector<HostPenEvent>& out);

  std::optional<PenState> pen_;  // its index is not kept
  std::optional<HostPenButton> held_;
  std::optional<Newest> newest_;
  PenReceiver receiver_;
};

}  // namespace zuzoze
