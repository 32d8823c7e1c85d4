// The peer-certificate reader never reads outside its input; a key it returns lies inside it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "link/src/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  derurid::ByteView in(data, size);
  if (auto key = derurid::identity::cert_public_key(in)) {
    if (std::search(in.begin(), in.end(), key->begin(), key->end()) == in.end()) std::abort();
  }
  return 0;
}
