// Connection and stream operations: each takes the endpoint lock for its state change,
// lets the write loop run, and waits (without the lock) on the stream's or connection's signal.
#include <gnutls/gnutls.h>

#include <algorithm>
#include <cstring>

#include "link/src/quic/internal.h"

namespace derurid::quic {

namespace {

StreamError lost() { return StreamError{StreamError::Kind::ConnectionLost, 0}; }

// How a read ends when it takes nothing more from the buffer: the peer's reset, the peer's
// end (once `drained`), our stop or the connection's loss; nothing while more may come.
std::optional<ReadResult> read_end(const StreamState& s, const ConnState& c, bool drained) {
  if (s.reset_code) return ReadResult{0, false, StreamError{StreamError::Kind::Reset, *s.reset_code}};
  if (s.fin_received && drained) return ReadResult{0, true, std::nullopt};
  if (s.stopped_locally) return ReadResult{0, false, StreamError{StreamError::Kind::Closed, 0}};
  if (!c.active()) return ReadResult{0, false, lost()};
  return std::nullopt;
}

// A new stream of ours, opened as soon as the peer's stream limit allows (the open signal says
// when it grew); null once the connection is no longer active or ngtcp2 refuses.
rt::Task<std::shared_ptr<StreamState>> open_local_stream(std::shared_ptr<ConnState> c, bool bidi) {
  for (;;) {
    {
      Locked lk(*c->core);
      if (!c->active()) co_return nullptr;
      std::int64_t id;
      int rv = bidi ? ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr)
                    : ngtcp2_conn_open_uni_stream(c->conn, &id, nullptr);
      if (rv == 0) {
        auto s = std::make_shared<StreamState>();
        s->id = id;
        s->bidi = bidi;
        c->streams[id] = s;
        co_return s;
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return nullptr;
    }
    co_await c->open_sig->wait();
  }
}

// Credit for `n` bytes the application has consumed.
void consumed(ConnState& c, StreamState& s, std::size_t n) {
  if (n == 0 || !c.active()) return;
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, n);
  ngtcp2_conn_extend_max_offset(c.conn, n);
  c.dirty = true;
}

}  // namespace

// --- Connection ---------------------------------------------------------------------------------

rt::Task<std::optional<ConnEnd>> Connection::established() {
  auto rx = c_->state.first.subscribe();
  co_await rx.wait_for([](const int& v) { return v != 0; });
  Locked lk(*c_->core);
  if (c_->end) co_return c_->end;
  co_return std::nullopt;
}

rt::Task<ConnEnd> Connection::closed() {
  auto rx = c_->state.first.subscribe();
  co_await rx.wait_for([](const int& v) { return v == 2; });
  Locked lk(*c_->core);
  co_return c_->end.value_or(ConnEnd{});
}

std::optional<ConnEnd> Connection::end() const {
  Locked lk(*c_->core);
  return c_->end;
}

rt::Task<std::optional<std::pair<SendStream, RecvStream>>> Connection::open_bi() {
  auto s = co_await open_local_stream(c_, true);
  if (!s) co_return std::nullopt;
  SendStream tx;
  tx.c_ = c_;
  tx.s_ = s;
  RecvStream rx;
  rx.c_ = c_;
  rx.s_ = std::move(s);
  co_return std::make_pair(std::move(tx), std::move(rx));
}

rt::Task<std::optional<SendStream>> Connection::open_uni() {
  auto s = co_await open_local_stream(c_, false);
  if (!s) co_return std::nullopt;
  SendStream tx;
  tx.c_ = c_;
  tx.s_ = std::move(s);
  co_return tx;
}

rt::Task<std::optional<std::pair<SendStream, RecvStream>>> Connection::accept_bi() {
  for (;;) {
    {
      Locked lk(*c_->core);
      if (!c_->incoming_bi.empty()) {
        auto s = c_->incoming_bi.front();
        c_->incoming_bi.pop_front();
        SendStream tx;
        tx.c_ = c_;
        tx.s_ = s;
        RecvStream rx;
        rx.c_ = c_;
        rx.s_ = s;
        co_return std::make_pair(std::move(tx), std::move(rx));
      }
      if (!c_->active()) co_return std::nullopt;
    }
    co_await c_->accept_bi_sig->wait();
  }
}

rt::Task<std::optional<RecvStream>> Connection::accept_uni() {
  for (;;) {
    {
      Locked lk(*c_->core);
      if (!c_->incoming_uni.empty()) {
        RecvStream rx;
        rx.c_ = c_;
        rx.s_ = c_->incoming_uni.front();
        c_->incoming_uni.pop_front();
        co_return rx;
      }
      if (!c_->active()) co_return std::nullopt;
    }
    co_await c_->accept_uni_sig->wait();
  }
}

std::size_t Connection::max_datagram_size() const {
  Locked lk(*c_->core);
  if (!c_->active() || c_->phase != Phase::Established) return 0;
  const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(c_->conn);
  if (!p || p->max_datagram_frame_size == 0) return 0;
  // Short header: 1 + destination id + 4 (packet number, at most) + 16 (AEAD tag);
  // the DATAGRAM frame: type and a 2-byte length.
  std::size_t overhead = 1 + ngtcp2_conn_get_dcid(c_->conn)->datalen + 4 + 16 + 3;
  std::size_t by_packet = c_->transport->max_udp_payload > overhead ? c_->transport->max_udp_payload - overhead : 0;
  std::size_t by_frame = p->max_datagram_frame_size > 3 ? p->max_datagram_frame_size - 3 : 0;
  return std::min(by_packet, by_frame);
}

DatagramSend Connection::send_datagram(ByteView payload) {
  std::size_t limit = max_datagram_size();
  Locked lk(*c_->core);
  if (!c_->active()) return DatagramSend::Closed;
  if (limit == 0) return DatagramSend::Unsupported;
  if (payload.size() > limit) return DatagramSend::TooLarge;
  c_->dg_out.emplace_back(payload.begin(), payload.end());
  c_->dg_out_bytes += payload.size();
  // The oldest queued datagrams give way when the send queue is full.
  while (c_->dg_out_bytes > c_->transport->datagram_send_buffer && c_->dg_out.size() > 1) {
    c_->dg_out_bytes -= c_->dg_out.front().size();
    c_->dg_out.pop_front();
  }
  c_->core->flush(*c_);
  return DatagramSend::Sent;
}

rt::Task<std::optional<Bytes>> Connection::read_datagram() {
  for (;;) {
    {
      Locked lk(*c_->core);
      if (!c_->dg_in.empty()) {
        Bytes d = std::move(c_->dg_in.front());
        c_->dg_in.pop_front();
        c_->dg_in_bytes -= d.size();
        co_return d;
      }
      if (!c_->active()) co_return std::nullopt;
    }
    co_await c_->dg_sig->wait();
  }
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  auto& core = *c_->core;
  Locked lk(core);
  if (!c_->active()) return;
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  ngtcp2_ccerr_set_application_error(&cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  core.start_closing(*c_, cc, ConnEnd{ConnEnd::Kind::LocallyClosed, code, std::string(reason)});
}

ConnStats Connection::stats() const {
  Locked lk(*c_->core);
  ConnStats s;
  s.bytes_sent = c_->bytes_sent;
  s.bytes_received = c_->bytes_received;
  ngtcp2_conn_info ci;
  ngtcp2_conn_get_conn_info(c_->conn, &ci);
  s.rtt = std::chrono::nanoseconds(ci.smoothed_rtt);
  return s;
}

Addr Connection::remote_address() const { return c_->remote; }

std::optional<Bytes> Connection::export_keying_material(std::string_view label, std::size_t len) const {
  Locked lk(*c_->core);
  if (!c_->tls || c_->phase == Phase::Handshaking || !ngtcp2_conn_get_handshake_completed(c_->conn))
    return std::nullopt;
  Bytes out(len);
  if (gnutls_prf_rfc5705(c_->tls, label.size(), label.data(), 0, nullptr, len, reinterpret_cast<char*>(out.data())) < 0)
    return std::nullopt;
  return out;
}

std::vector<Bytes> Connection::peer_certificates() const {
  Locked lk(*c_->core);
  std::vector<Bytes> out;
  if (!c_->tls) return out;
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(c_->tls, &n);
  for (unsigned i = 0; certs && i < n; ++i) out.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  return out;
}

// --- SendStream ---------------------------------------------------------------------------------

std::int64_t SendStream::id() const { return s_->id; }

rt::Task<std::optional<StreamError>> SendStream::write(std::vector<Bytes> chunks) {
  std::uint64_t target;
  {
    Locked lk(*c_->core);
    if (!c_->active()) co_return lost();
    if (s_->stopped_code) co_return StreamError{StreamError::Kind::Stopped, *s_->stopped_code};
    if (s_->send_shut || s_->fin_queued || s_->closed) co_return StreamError{StreamError::Kind::Closed, 0};
    for (auto& ch : chunks) {
      if (ch.empty()) continue;
      std::uint64_t off = s_->queued;
      s_->queued += ch.size();
      s_->chunks.push_back(Chunk{off, std::move(ch)});
    }
    target = s_->queued;
    if (!s_->in_ready && s_->has_unsent()) {
      s_->in_ready = true;
      c_->ready.push_back(s_->id);
    }
    c_->core->flush(*c_);
  }
  for (;;) {
    {
      Locked lk(*c_->core);
      if (s_->written >= target) co_return std::nullopt;
      if (s_->stopped_code) co_return StreamError{StreamError::Kind::Stopped, *s_->stopped_code};
      if (!c_->active()) co_return lost();
      if (s_->send_shut || s_->closed) co_return StreamError{StreamError::Kind::Closed, 0};
    }
    co_await s_->wsig->wait();
  }
}

std::optional<StreamError> SendStream::finish() {
  Locked lk(*c_->core);
  if (!c_->active()) return lost();
  if (s_->stopped_code) return StreamError{StreamError::Kind::Stopped, *s_->stopped_code};
  if (s_->send_shut || s_->fin_queued || s_->closed) return StreamError{StreamError::Kind::Closed, 0};
  s_->fin_queued = true;
  if (!s_->in_ready) {
    s_->in_ready = true;
    c_->ready.push_back(s_->id);
  }
  c_->core->flush(*c_);
  return std::nullopt;
}

void SendStream::reset(std::uint64_t code) {
  Locked lk(*c_->core);
  if (!c_->active() || s_->closed || s_->send_shut) return;
  s_->send_shut = true;
  ngtcp2_conn_shutdown_stream_write(c_->conn, 0, s_->id, code);
  c_->core->wake(s_->done_sig);
  c_->core->flush(*c_);
}

rt::Task<bool> SendStream::done() {
  for (;;) {
    {
      Locked lk(*c_->core);
      if (s_->closed) co_return s_->closed_clean;
      if (s_->send_shut || !c_->active()) co_return false;
    }
    co_await s_->done_sig->wait();
  }
}

// --- RecvStream ---------------------------------------------------------------------------------

std::int64_t RecvStream::id() const { return s_->id; }

rt::Task<ReadResult> RecvStream::read(std::span<std::uint8_t> out) {
  for (;;) {
    {
      Locked lk(*c_->core);
      auto& s = *s_;
      std::size_t avail = s.rbuf.size() - s.rpos;
      if (avail > 0 && !out.empty()) {
        std::size_t n = std::min(avail, out.size());
        std::memcpy(out.data(), s.rbuf.data() + s.rpos, n);
        s.rpos += n;
        if (s.rpos == s.rbuf.size()) {
          s.rbuf.clear();
          s.rpos = 0;
        }
        consumed(*c_, s, n);
        c_->core->flush(*c_);
        co_return ReadResult{n, false, std::nullopt};
      }
      if (auto end = read_end(s, *c_, avail == 0)) co_return *end;
      if (out.empty()) co_return ReadResult{};
    }
    co_await s_->rsig->wait();
  }
}

rt::Task<std::optional<Bytes>> RecvStream::read_exact(std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    ReadResult r = co_await read(std::span<std::uint8_t>(out.data() + got, n - got));
    if (r.error || r.fin) co_return std::nullopt;
    got += r.n;
  }
  co_return out;
}

rt::Task<RecvStream::ToEnd> RecvStream::read_to_end(std::size_t limit) {
  ToEnd res;
  for (;;) {
    {
      // Straight from the stream's buffer: the first piece is taken over whole, the rest
      // appended, with no buffer in between.
      Locked lk(*c_->core);
      auto& s = *s_;
      const std::size_t avail = s.rbuf.size() - s.rpos;
      if (avail > 0) {
        if (res.data.size() + avail > limit) {
          res.too_long = true;
          co_return res;
        }
        if (res.data.empty() && s.rpos == 0) {
          std::swap(res.data, s.rbuf);
        } else {
          res.data.insert(res.data.end(), s.rbuf.begin() + static_cast<std::ptrdiff_t>(s.rpos), s.rbuf.end());
        }
        s.rbuf.clear();
        s.rpos = 0;
        consumed(*c_, s, avail);
        c_->core->flush(*c_);
        continue;
      }
      if (auto end = read_end(s, *c_, true)) {
        res.error = end->error;
        co_return res;
      }
    }
    co_await s_->rsig->wait();
  }
}

void RecvStream::stop(std::uint64_t code) {
  Locked lk(*c_->core);
  auto& s = *s_;
  if (s.stopped_locally) return;
  s.stopped_locally = true;
  std::size_t unread = s.rbuf.size() - s.rpos;
  s.rbuf.clear();
  s.rpos = 0;
  if (!c_->active() || s.closed) return;
  consumed(*c_, s, unread);
  ngtcp2_conn_shutdown_stream_read(c_->conn, 0, s.id, code);
  c_->core->flush(*c_);
}

}  // namespace derurid::quic
