// Any bytes decode to nothing or to a pen datagram that re-encodes losslessly,
// and a host pen fed with it stays consistent.
#include <cstdint>
#include <cstdlib>

#include "kit/input/HostPen.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto d = zuzoze::PenDatagram::decode(zuzoze::ByteView(data, size));
  if (!d) return 0;
  if (zuzoze::PenDatagram::decode(d->encoded()) != d) std::abort();
  zuzoze::HostPen pen;
  pen.state(zuzoze::PenState{d->sample, true, (size & 1) != 0, false, (size & 2) != 0, std::uint16_t(size)});
  for (const auto& e : pen.datagram(*d, 0)) {
    if (e.sample.tiltX < -90 || e.sample.tiltX > 90 || e.sample.twist >= 360) std::abort();
  }
  if (pen.leave().empty()) std::abort();
  return 0;
}
