#pragma once
// Pen motion on the datagram channel: the 10-byte binary sample, the pen
// datagram with its running index and earlier samples, the client's sender
// and tracker, and the host's receiver that restores lost samples.
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "kit/protocol/Bytes.h"
#include "kit/protocol/PenState.h"

namespace zuzoze {

class ByteReader;
class ByteWriter;

// Samples a pen datagram carries at most besides its own.
inline constexpr int penEarlierSamples = 7;

// x, y, pressure, tiltX, tiltY, twist: written as they are.
void writePen(ByteWriter& out, const PenSample& sample);
// Needs 10 bytes (else nothing, and nothing consumed); clamps tilts and
// reduces the twist modulo 360.
std::optional<PenSample> readPen(ByteReader& in);

// Picture fractions 0...1, pressure 0...1, tilts and twist in degrees; clamps
// and rounds half away from zero; NaN gives 0.
PenSample penSampleFromFractions(double fractionX, double fractionY, float pressure, float tiltX, float tiltY,
                                 float twist);

struct PenTilt {
  float x = 0;
  float y = 0;
};
// Altitude (angle to the surface) and azimuth in radians to tilts in degrees.
PenTilt penTilt(double altitude, double azimuth);

struct PenDatagram {
  std::uint16_t sequence = 0;
  PenSample sample;
  std::optional<std::uint16_t> index;
  std::vector<PenSample> earlier;  // most recent first; written only with an index

  bool operator==(const PenDatagram&) const = default;

  Bytes encoded() const;
  static std::optional<PenDatagram> decode(ByteView bytes);
};

// Client side: numbers pen datagrams and keeps the last samples.
class PenSender {
 public:
  explicit PenSender(std::optional<std::uint16_t> last = std::nullopt) : last_(last) {}
  PenDatagram sample(std::uint16_t sequence, const PenSample& sample);
  // The index for a PenState sent now (65535 before any datagram); the
  // samples kept so far are not replayed across the state.
  std::uint16_t state();

 private:
  std::optional<std::uint16_t> last_;
  std::vector<PenSample> history_;
};

// Host side: restores the samples of lost indexed datagrams.
class PenReceiver {
 public:
  void state(std::optional<std::uint16_t> index) { last_ = index; }
  // The restored samples (oldest first) and the datagram's own; nothing for a
  // duplicate or late indexed datagram.
  std::vector<PenSample> datagram(const PenDatagram& d);
  std::optional<std::uint16_t> last() const { return last_; }

 private:
  std::optional<std::uint16_t> last_;
};

// What a stylus client sends for one stylus event.
struct PenAction {
  struct State {
    PenState state;
    bool operator==(const State&) const = default;
  };
  struct Move {
    PenSample sample;
    bool operator==(const Move&) const = default;
  };
  std::variant<State, Move> action;
  bool operator==(const PenAction&) const = default;
};

// Client side: turns touch and hover callbacks into states and moves.
class PenTracker {
 public:
  bool inRange() const { return last_.has_value(); }
  std::vector<PenAction> touch(const PenSample& s);
  std::vector<PenAction> lift(const PenSample& s);
  std::vector<PenAction> hover(const PenSample& s);
  std::vector<PenAction> hoverEnded();
  std::vector<PenAction> leave();

 private:
  static PenAction state(const PenSample& s, bool inRange, bool contact);
  bool contact_ = false;
  bool hovering_ = false;
  std::optional<PenSample> last_;
};

}  // namespace zuzoze
