// Reading relay batches stays in bounds, and what it reads packs back into messages that
// read back the same packets.
#include <cstdint>
#include <cstdlib>

#include "link/src/relay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace derurid;
  std::vector<mux::RelayPacket> packets;
  relay::for_each_entry(ByteView(data, size), [&](ByteView p) {
    packets.push_back({Bytes(p.begin(), p.end()), std::nullopt});
  });
  std::vector<Bytes> again;
  for (auto& m : relay::pack_batch(packets)) {
    if (m.size() > relay::kMaxMessage) std::abort();
    relay::for_each_entry(m, [&](ByteView p) { again.emplace_back(p.begin(), p.end()); });
  }
  if (again.size() != packets.size()) std::abort();
  for (std::size_t i = 0; i < again.size(); ++i)
    if (again[i] != packets[i].packet) std::abort();
  return 0;
}
