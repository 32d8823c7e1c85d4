// The control-stream decoder, fed in pieces the first byte chooses, yields the same
// messages as fed at once, none over the limit, and never reads outside its input.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "link/src/session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace derurid;
  if (size == 0) return 0;
  const std::size_t step = data[0] + 1;
  ByteView rest(data + 1, size - 1);
  auto drain = [](session::ControlDecoder& d, std::vector<Bytes>& out) {
    while (auto m = d.next()) {
      if (m->size() > session::kMaxControl) std::abort();
      out.push_back(std::move(*m));
    }
  };
  session::ControlDecoder whole, pieces;
  std::vector<Bytes> a, b;
  whole.feed(rest);
  drain(whole, a);
  for (std::size_t i = 0; i < rest.size(); i += step) {
    pieces.feed(rest.subspan(i, std::min(step, rest.size() - i)));
    drain(pieces, b);
  }
  if (a != b || whole.too_long() != pieces.too_long()) std::abort();
  return 0;
}
