#pragma once
// Relay batches: QUIC packets that travel through the rendezvous service, packed into
// binary web-socket messages of at most 65,536 bytes, one peer per message. Each entry is a
// 16-bit big-endian length and one packet; the host's messages open with the 4-byte peer id.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "link/src/util.h"

namespace derurid::mux {
// One QUIC packet to or from the relay; the peer id is present on the host only.
struct RelayPacket {
  Bytes packet;
  std::optional<std::array<std::uint8_t, 4>> peer;
};
}  // namespace derurid::mux

namespace derurid::relay {

inline constexpr std::size_t kMaxMessage = 65'536;
inline constexpr std::size_t kMaxBatchPackets = 256;  // packets per call, taken by the pump

// One message of a batch and the positions, in the batch, of the packets it carries.
struct BatchMessage {
  Bytes bytes;
  std::vector<std::size_t> carries;
};

// Packs one peer's packets; messages keep the packets' order.
class Packer {
 public:
  explicit Packer(std::optional<std::array<std::uint8_t, 4>> peer);
  const std::optional<std::array<std::uint8_t, 4>>& peer() const { return peer_; }
  // A packet that can never fit a message is left out.
  void add(ByteView packet, std::size_t position);
  std::vector<BatchMessage> finish();

 private:
  std::optional<std::array<std::uint8_t, 4>> peer_;
  Bytes prefix_;
  BatchMessage current_;
  std::vector<BatchMessage> done_;
};

// Messages for the packets, per peer in the order of each peer's first packet.
std::vector<BatchMessage> pack_batch_carrying(const std::vector<mux::RelayPacket>& packets);
std::vector<Bytes> pack_batch(const std::vector<mux::RelayPacket>& packets);

// Walks the entries of a received message (without its peer id): stops at a zero length or
// an entry that runs past the end. Calls `each` with every whole packet.
void for_each_entry(ByteView entries, const std::function<void(ByteView)>& each);

}  // namespace derurid::relay
