// STUN answers of any shape are read without reading outside them.
#include <cstdint>

#include "link/src/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace derurid;
  ByteView d(data, size);
  if (auto tx = stun::response_txid(d)) (void)stun::parse(d, *tx);
  (void)stun::parse(d, stun::TxId{});
  return 0;
}
