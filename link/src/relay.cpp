#include "link/src/relay.h"

namespace derurid::relay {

Packer::Packer(std::optional<std::array<std::uint8_t, 4>> peer) : peer_(peer) {
  if (peer_) prefix_.assign(peer_->begin(), peer_->end());
  current_.bytes = prefix_;
}

void Packer::add(ByteView p, std::size_t position) {
  if (p.size() >= kMaxMessage || prefix_.size() + 2 + p.size() > kMaxMessage) return;  // never fits
  if (current_.bytes.size() + 2 + p.size() > kMaxMessage) {
    done_.push_back(std::move(current_));
    current_ = {prefix_, {}};
  }
  current_.bytes.push_back(static_cast<std::uint8_t>(p.size() >> 8));
  current_.bytes.push_back(static_cast<std::uint8_t>(p.size()));
  current_.bytes.insert(current_.bytes.end(), p.begin(), p.end());
  current_.carries.push_back(position);
}

std::vector<BatchMessage> Packer::finish() {
  auto out = std::move(done_);
  if (!current_.carries.empty()) out.push_back(std::move(current_));
  done_.clear();
  current_ = {prefix_, {}};
  return out;
}

std::vector<BatchMessage> pack_batch_carrying(const std::vector<mux::RelayPacket>& packets) {
  std::vector<Packer> packers;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto& p = packets[i];
    Packer* k = nullptr;
    for (auto& q : packers)
      if (q.peer() == p.peer) k = &q;
    if (!k) k = &packers.emplace_back(p.peer);
    k->add(p.packet, i);
  }
  std::vector<BatchMessage> out;
  for (auto& k : packers)
    for (auto& m : k.finish()) out.push_back(std::move(m));
  return out;
}

std::vector<Bytes> pack_batch(const std::vector<mux::RelayPacket>& packets) {
  std::vector<Bytes> out;
  for (auto& m : pack_batch_carrying(packets)) out.push_back(std::move(m.bytes));
  return out;
}

void for_each_entry(ByteView in, const std::function<void(ByteView)>& each) {
  std::size_t pos = 0;
  while (in.size() - pos >= 2) {
    std::size_t len = static_cast<std::size_t>(in[pos] << 8 | in[pos + 1]);
    if (len == 0 || len > in.size() - pos - 2) return;
    each(in.subspan(pos + 2, len));
    pos += 2 + len;
  }
}

}  // namespace derurid::relay
