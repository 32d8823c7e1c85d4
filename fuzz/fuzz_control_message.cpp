// Any bytes either fail to decode with JsonDecodeError or decode to a message
// whose encoding is stable: written, read and written again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kit/protocol/ControlMessage.h"
#include "kit/protocol/Json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zuzoze;
  ControlMessage m;
  try {
    m = ControlMessage::decode(ByteView(data, size));
  } catch (const JsonDecodeError&) {
    return 0;
  }
  const Bytes once = m.encoded();  // a decoded message is always writable
  const ControlMessage again = ControlMessage::decode(once);
  if (again.kind() != m.kind() || again.encoded() != once) std::abort();
  return 0;
}
