#include "link/src/mux.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <boost/asio/redirect_error.hpp>
#include <cstring>

#include "link/src/log.h"

namespace derurid::mux {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
constexpr std::string_view kLog = "derurid::mux";
constexpr auto kStunWait = std::chrono::milliseconds(1200);
constexpr std::size_t kMaxGsoSegments = 64;  // the kernel's oldest limit per send
constexpr std::size_t kRecvSlots = 8;        // datagrams per receive call
constexpr std::size_t kRecvSlot = 65536;     // one (possibly coalesced) datagram

std::size_t segment_count(std::size_t len, std::size_t segment) { return (len + segment - 1) / segment; }

std::string text_of(const Addr& a) { return a.address().to_string() + ":" + std::to_string(a.port()); }
}  // namespace

Addr synthetic(std::uint64_t n) {
  asio::ip::address_v6::bytes_type b{};
  b[0] = 0x01;
  for (int i = 0; i < 8; ++i) b[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  return Addr(asio::ip::address_v6(b), 1);
}

std::optional<Addr> Route::direct() const {
  std::lock_guard lk(direct_mu_);
  return direct_;
}

RelayBinding Route::relay() const {
  std::lock_guard lk(relay_mu_);
  return relay_;
}

std::deque<Addr> Route::accepted_sources() const {
  std::lock_guard lk(sources_mu_);
  return sources_;
}

Result<std::shared_ptr<Mux>> Mux::create(std::optional<udp::socket> socket, rt::Sender<RelayPacket> relay_tx) {
  std::shared_ptr<Mux> m(new Mux());
  m->relay_tx_ = std::move(relay_tx);
  auto [tx, rx] = rt::channel<quic::RecvDatagram>(kRecvQueue);
  m->queue_tx_ = std::move(tx);
  m->queue_rx_ = std::move(rx);
  if (socket) {
    boost::system::error_code ec;
    socket->non_blocking(true, ec);
    if (ec) return Error::io(ec);
    m->sock_ = std::make_shared<udp::socket>(std::move(*socket));
    m->fd_ = m->sock_->native_handle();
    int one = 1;
    (void)::setsockopt(m->fd_, IPPROTO_UDP, UDP_GRO, &one, sizeof one);  // refused by old kernels: fine
    m->strand_ = rt::make_strand();
    rt::spawn_on(m->strand_, m->recv_loop());
  }
  return m;
}

Mux::~Mux() { close(); }

void Mux::close() {
  if (closed_.exchange(true)) return;
  if (sock_) {
    boost::system::error_code ec;
    sock_->cancel(ec);
  }
  std::lock_guard lk(queue_mu_);
  queue_tx_.reset();
}

// --- routes ---------------------------------------------------------------------------------------

void Mux::add_route(const std::shared_ptr<Route>& r) {
  std::unique_lock lk(routes_mu_);
  routes_[r->addr_] = r;
}

void Mux::set_relay(const std::shared_ptr<Route>& r, RelayBinding binding) {
  std::lock_guard rl(r->relay_mu_);
  std::unique_lock tl(relay_mu_);
  if (r->relay_) {
    auto it = relay_peers_.find(*r->relay_);
    if (it != relay_peers_.end() && it->second == r) relay_peers_.erase(it);
  }
  if (binding) relay_peers_[*binding] = r;
  r->relay_ = binding;
}

void Mux::remove_route(const std::shared_ptr<Route>& r) {
  {
    std::unique_lock lk(routes_mu_);
    auto it = routes_.find(r->addr_);
    if (it != routes_.end() && it->second == r) routes_.erase(it);
  }
  set_relay(r, std::nullopt);
  {
    std::lock_guard sl(r->sources_mu_);
    std::unique_lock tl(sources_mu_);
    for (auto& a : r->sources_) {
      auto it = direct_sources_.find(a);
      if (it != direct_sources_.end() && it->second == r) direct_sources_.erase(it);
    }
    r->sources_.clear();
  }
  {
    std::lock_guard pl(r->probe_mu_);
    if (r->probe_key_) {
      std::unique_lock tl(probes_mu_);
      auto it = probe_keys_.find(*r->probe_key_);
      if (it != probe_keys_.end() && it->second == r) probe_keys_.erase(it);
    }
    r->probe_key_.reset();
    r->probes_.reset();
  }
  std::lock_guard dl(r->direct_mu_);
  r->direct_.reset();
}

std::shared_ptr<Route> Mux::find_route(const Addr& a) const {
  std::shared_lock lk(routes_mu_);
  auto it = routes_.find(a);
  return it == routes_.end() ? nullptr : it->second;
}

void Mux::deliver_relay(std::optional<PeerId> peer, ByteView entries) {
  std::shared_ptr<Route> r;
  {
    std::shared_lock lk(relay_mu_);
    auto it = relay_peers_.find(peer);
    if (it == relay_peers_.end()) return;
    r = it->second;
  }
  relay::for_each_entry(entries, [&](ByteView pkt) { offer(r->addr_, pkt); });
}

void Mux::offer(const Addr& route_addr, ByteView packet) {
  std::lock_guard lk(queue_mu_);
  (void)queue_tx_.try_send(quic::RecvDatagram{route_addr, Bytes(packet.begin(), packet.end())});
}

// --- path control ----------------------------------------------------------------------------------

void Mux::set_direct(const std::shared_ptr<Route>& r, std::optional<Addr> direct) {
  {
    std::lock_guard lk(r->direct_mu_);
    r->direct_ = direct;
    r->suspect_ = false;
  }
  if (direct) allow_direct(r, *direct);
}

void Mux::set_suspect(const std::shared_ptr<Route>& r, bool suspect) { r->suspect_ = suspect; }

void Mux::allow_direct(const std::shared_ptr<Route>& r, const Addr& source) {
  const auto current = r->direct();
  std::lock_guard sl(r->sources_mu_);
  std::unique_lock tl(sources_mu_);
  auto& list = r->sources_;
  if (auto it = std::find(list.begin(), list.end(), source); it != list.end()) {
    list.erase(it);
  } else if (list.size() >= kMaxSources) {
    auto old = std::find_if(list.begin(), list.end(), [&](const Addr& a) { return !current || a != *current; });
    if (old != list.end()) {
      auto e = direct_sources_.find(*old);
      if (e != direct_sources_.end() && e->second == r) direct_sources_.erase(e);
      list.erase(old);
    }
  }
  list.push_back(source);
  direct_sources_[source] = r;
}

void Mux::set_probes(const std::shared_ptr<Route>& r, const probe::KeyId& key, rt::Sender<ProbeIn> channel) {
  std::lock_guard pl(r->probe_mu_);
  r->probes_ = std::move(channel);
  r->probe_key_ = key;
  std::unique_lock tl(probes_mu_);
  probe_keys_[key] = r;
}

void Mux::send_direct(const Addr& to, ByteView datagram) {
  if (!sock_) return;
  (void)sendto(to, datagram);
}

// --- socket facts, STUN ------------------------------------------------------------------------------

bool Mux::has_socket() const { return sock_ != nullptr; }

std::optional<std::uint16_t> Mux::udp_port() const {
  if (!sock_) return std::nullopt;
  boost::system::error_code ec;
  auto ep = sock_->local_endpoint(ec);
  if (ec) return std::nullopt;
  return ep.port();
}

rt::Task<std::optional<Addr>> Mux::stun(Addr server) {
  if (!sock_) co_return std::nullopt;
  auto self = shared_from_this();
  const auto txid = util::random<12>();
  auto [tx, rx] = rt::channel<Addr>(1);
  {
    std::lock_guard lk(stun_mu_);
    stun_[txid] = StunWait{addr::canonical(server), std::move(tx)};
  }
  std::optional<Addr> result;
  const auto req = stun::request(txid);
  for (int attempt = 0; attempt < 2 && !result; ++attempt) {
    while (!sendto(server, req)) co_await writable();
    auto got = co_await rt::timeout(kStunWait, rx.recv());
    if (!got) continue;      // time-out: next attempt
    if (!*got) break;        // an unreadable answer closed the slot
    result = addr::canonical(**got);
  }
  std::lock_guard lk(stun_mu_);
  stun_.erase(txid);
  co_return result;
}

// --- the socket --------------------------------------------------------------------------------------

bool Mux::sendto(const Addr& to, ByteView data) {
  const Addr dest = addr::to_socket_form(to);
  for (;;) {
    auto n = ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT, dest.data(), static_cast<socklen_t>(dest.size()));
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    log::trace(kLog, "direct send to {}: {}", text_of(to), std::strerror(errno));
    return true;  // other errors count as sent; QUIC repairs the loss
  }
}

std::size_t Mux::sendto_segments(const Addr& to, ByteView data, std::size_t segment) {
  const std::size_t count = segment_count(data.size(), segment);
  if (count <= 1) return sendto(to, data) ? count : 0;
  const Addr dest = addr::to_socket_form(to);
  std::size_t taken = 0;
  while (taken < count && gso_.load(std::memory_order_relaxed)) {
    // One send for up to 64 datagrams: the kernel cuts them (UDP generic segmentation).
    const std::size_t n = std::min(count - taken, kMaxGsoSegments);
    const std::size_t off = taken * segment;
    const std::size_t len = std::min(data.size() - off, n * segment);
    iovec iov{const_cast<std::uint8_t*>(data.data() + off), len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(dest.data());
    msg.msg_namelen = static_cast<socklen_t>(dest.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = IPPROTO_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg16 = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg16, sizeof seg16);
    if (::sendmsg(fd_, &msg, MSG_DONTWAIT) >= 0) {
      taken += n;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return taken;
    if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT) {
      // No segmentation here (old kernel, or a device without checksum offload): send
      // one datagram at a time from now on.
      log::trace(kLog, "segmented send: {}; sending datagrams one by one", std::strerror(errno));
      gso_ = false;
      break;
    }
    log::trace(kLog, "direct send to {}: {}", text_of(to), std::strerror(errno));
    taken += n;  // other errors count as sent; QUIC repairs the loss
  }
  if (taken < count) taken += sendmmsg_segments(dest, data.subspan(taken * segment), segment);
  return taken;
}

std::size_t Mux::sendmmsg_segments(const Addr& dest, ByteView data, std::size_t segment) {
  const std::size_t count = segment_count(data.size(), segment);
  std::array<mmsghdr, kMaxGsoSegments> msgs{};
  std::array<iovec, kMaxGsoSegments> iovs{};
  std::size_t taken = 0;
  while (taken < count) {
    const std::size_t n = std::min(count - taken, msgs.size());
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t off = (taken + i) * segment;
      iovs[i] = iovec{const_cast<std::uint8_t*>(data.data() + off), std::min(segment, data.size() - off)};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(dest.data());
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(dest.size());
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = ::sendmmsg(fd_, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    if (sent > 0) {
      taken += static_cast<std::size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    log::trace(kLog, "direct send to {}: {}", text_of(dest), std::strerror(errno));
    ++taken;  // the first datagram failed: count it as sent, QUIC repairs the loss
  }
  return taken;
}

void Mux::relay_segments(const RelayBinding& binding, ByteView data, std::size_t segment, std::size_t count) {
  if (!binding) return;
  for (std::size_t i = 0; i < count; ++i) {
    auto seg = data.subspan(i * segment, std::min(segment, data.size() - i * segment));
    (void)relay_tx_.try_send(RelayPacket{Bytes(seg.begin(), seg.end()), *binding});
  }
}

Addr Mux::local_addr() const { return synthetic(0); }

bool Mux::send(const Addr& to, ByteView data) {
  return data.empty() || send_segments(to, data, data.size()) == 1;
}

std::size_t Mux::send_segments(const Addr& to, ByteView data, std::size_t segment) {
  segment = std::max<std::size_t>(segment, 1);
  const std::size_t count = segment_count(data.size(), segment);
  auto r = find_route(to);
  if (!r) return count;
  auto direct = r->direct();
  std::size_t taken = count;
  if (direct && sock_) {
    taken = sendto_segments(*direct, data, segment);
    // A suspect route sends what went direct through the relay as well.
    if (!r->suspect()) return taken;
  }
  relay_segments(r->relay(), data, segment, taken);
  return taken;
}

rt::Task<> Mux::writable() {
  if (!sock_) co_return;
  boost::system::error_code ec;
  co_await sock_->async_wait(udp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
}

std::optional<rt::Executor> Mux::receive_executor() const {
  if (!sock_) return std::nullopt;
  return strand_;
}

rt::Task<bool> Mux::recv(std::vector<quic::RecvDatagram>& out, std::size_t max) {
  auto first = co_await queue_rx_.recv();
  // A closed multiplexer hands QUIC nothing more, relayed packets still queued included.
  if (!first || closed_) co_return false;
  out.push_back(std::move(*first));
  while (out.size() < max) {
    auto more = queue_rx_.try_recv();
    if (!more) break;
    out.push_back(std::move(*more));
  }
  co_return true;
}

void Mux::on_udp(const Addr& from, ByteView d) {
  switch (probe::classify(d)) {
    case probe::Class::Stun: {
      auto txid = stun::response_txid(d);
      if (!txid) return;
      std::lock_guard lk(stun_mu_);
      auto it = stun_.find(*txid);
      if (it == stun_.end() || it->second.server != from) return;
      auto slot = std::move(it->second.slot);
      stun_.erase(it);
      if (auto mapped = stun::parse(d, *txid)) (void)slot.try_send(*mapped);
      return;  // dropping `slot` without an address closes it
    }
    case probe::Class::Probe: {
      auto key = probe::key_id(d);
      std::shared_ptr<Route> r;
      {
        std::shared_lock lk(probes_mu_);
        auto it = probe_keys_.find(*key);
        if (it == probe_keys_.end()) return;
        r = it->second;
      }
      std::lock_guard pl(r->probe_mu_);
      if (!r->probes_) return;
      ProbeIn p{from, {}};
      std::copy(d.begin(), d.end(), p.bytes.begin());
      (void)r->probes_->try_send(p);
      return;
    }
    case probe::Class::Quic: {
      std::shared_ptr<Route> r;
      {
        std::shared_lock lk(sources_mu_);
        auto it = direct_sources_.find(from);
        if (it == direct_sources_.end()) return;
        r = it->second;
      }
      offer(r->addr_, d);
      return;
    }
  }
}

rt::Task<> Mux::recv_loop() {
  std::weak_ptr<Mux> weak = weak_from_this();
  auto sock = sock_;
  const int fd = sock->native_handle();
  // A few datagrams per call; with UDP_GRO one datagram may be a run of equal-sized ones
  // that the kernel coalesced, cut apart again here.
  std::vector<std::uint8_t> buf(kRecvSlots * kRecvSlot);
  std::array<mmsghdr, kRecvSlots> msgs{};
  std::array<iovec, kRecvSlots> iovs{};
  std::array<sockaddr_in6, kRecvSlots> names{};
  struct alignas(cmsghdr) Control {
    char bytes[CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, kRecvSlots> controls{};
  for (;;) {
    boost::system::error_code ec;
    co_await sock->async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    auto self = weak.lock();
    if (!self || self->closed_) co_return;
    for (int round = 0; round < 16; ++round) {
      for (std::size_t i = 0; i < kRecvSlots; ++i) {
        iovs[i] = iovec{buf.data() + i * kRecvSlot, kRecvSlot};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &names[i];
        msgs[i].msg_hdr.msg_namelen = sizeof names[i];
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = controls[i].bytes;
        msgs[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
      }
      int got = ::recvmmsg(fd, msgs.data(), kRecvSlots, MSG_DONTWAIT, nullptr);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        const int err = errno;
        log::trace(kLog, "udp receive: {}", std::strerror(err));
        if (err != ECONNRESET && err != ECONNREFUSED) {
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
          co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        break;
      }
      for (int i = 0; i < got; ++i) {
        const auto& h = msgs[static_cast<std::size_t>(i)].msg_hdr;
        const std::size_t len = msgs[static_cast<std::size_t>(i)].msg_len;
        std::size_t segment = len;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), cm)) {
          if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
            int gso = 0;
            std::memcpy(&gso, CMSG_DATA(cm), sizeof gso);
            if (gso > 0) segment = static_cast<std::size_t>(gso);
          }
        }
        Addr from;
        std::memcpy(from.data(), h.msg_name, std::min<std::size_t>(h.msg_namelen, sizeof(sockaddr_in6)));
        from = addr::canonical(from);
        const std::uint8_t* base = buf.data() + static_cast<std::size_t>(i) * kRecvSlot;
        for (std::size_t off = 0; off < len; off += segment)
          self->on_udp(from, ByteView(base + off, std::min(segment, len - off)));
      }
      if (static_cast<std::size_t>(got) < kRecvSlots) break;
    }
  }
}

}  // namespace derurid::mux
