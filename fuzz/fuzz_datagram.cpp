// Any bytes decode to nothing or to a datagram whose encoding decodes back to it.
#include <cstdint>
#include <cstdlib>

#include "kit/input/Datagram.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto d = zuzoze::Datagram::decode(zuzoze::ByteView(data, size));
  if (!d) return 0;
  const zuzoze::Bytes again = d->encoded();
  if (again.size() > zuzoze::Datagram::maxSize) std::abort();
  const auto back = zuzoze::Datagram::decode(again);
  // Floats compare unequal to themselves when NaN; compare the bytes instead.
  if (!back || back->encoded() != again) std::abort();
  return 0;
}
