// Every read sequence over arbitrary bytes stays in bounds.
#include <cstddef>
#include <cstdint>

#include "kit/protocol/ByteReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  zuzoze::ByteReader r(zuzoze::ByteView(data + 1, size - 1));
  std::uint8_t script = data[0];
  while (r.remaining() > 0) {
    switch (script++ % 7) {
      case 0: r.u8(); break;
      case 1: r.u16(); break;
      case 2: r.u32(); break;
      case 3: r.u64(); break;
      case 4: r.f32(); break;
      case 5: r.bytes(static_cast<std::int64_t>(script) - 100); break;
      default: r.rest(); break;
    }
  }
  return 0;
}
