// Any bytes parse to nothing or to a sound packet that re-encodes byte for
// byte; a parsed packet goes through the Opus decoder and the playout.
#include <cstdint>
#include <cstdlib>

#include "kit/media/SoundPacket.h"
#include "kit/media/SoundReceiver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const zuzoze::ByteView bytes(data, size);
  const auto p = zuzoze::SoundPacket::decode(bytes);
  if (!p) return 0;
  const zuzoze::Bytes again = p->encoded();
  if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) std::abort();
  static zuzoze::SoundReceiver receiver(2);
  receiver.push(*p);
  float left[480], right[480];
  std::span<float> outs[] = {left, right};
  receiver.pull(480, outs);
  return 0;
}
