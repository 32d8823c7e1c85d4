// Any bytes either throw VideoFrameError or decode to a frame that encodes
// back to exactly the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kit/media/VideoFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zuzoze;
  const ByteView in(data, size);
  VideoFrame f;
  try {
    f = VideoFrame::decode(in);
  } catch (const VideoFrameError&) {
    return 0;
  }
  const Bytes out = f.encoded();
  if (out.size() != size || !std::equal(out.begin(), out.end(), in.begin())) std::abort();
  return 0;
}
