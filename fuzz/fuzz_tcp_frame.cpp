// The development link's frame decoder (fed in pieces, as reads arrive) and its
// link-text parser. The first byte picks the target and the piece size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/link/LinkError.h"
#include "kit/link/tcp/DevPairLink.h"
#include "kit/link/tcp/TCPFrame.h"

using namespace zuzoze;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  ByteView rest(data + 1, size - 1);

  if (mode & 0x80) {
    // Link text: whatever parses must build a text that parses back the same.
    auto link = DevPairLink::parse(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
    if (link) {
      if (link->host.empty() || link->port == 0) std::abort();
      if (DevPairLink::parse(link->string()) != link) std::abort();
    }
    return 0;
  }

  // Frames: what comes out re-encodes to exactly the bytes that went in.
  const std::size_t piece = (mode & 0x3F) + 1;
  TCPFrameDecoder decoder;
  Bytes reencoded;
  std::size_t fed = 0;
  try {
    while (fed < rest.size()) {
      const std::size_t n = std::min(piece, rest.size() - fed);
      for (const auto& f : decoder.feed(rest.subspan(fed, n))) {
        const auto e = f.encoded();
        reencoded.insert(reencoded.end(), e.begin(), e.end());
      }
      fed += n;
    }
  } catch (const LinkError& e) {
    if (e.kind() != LinkError::Kind::protocolError) std::abort();
    return 0;
  }
  if (reencoded.size() + decoder.buffered() != rest.size()) std::abort();
  if (!std::equal(reencoded.begin(), reencoded.end(), rest.begin())) std::abort();
  return 0;
}
