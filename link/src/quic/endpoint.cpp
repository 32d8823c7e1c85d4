// The endpoint: packet routing, connection set-up, the write loop, timers and the ends.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include "link/src/quic/internal.h"

namespace derurid::quic {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxPending = 128;
constexpr std::size_t kMaxPendingPackets = 8;
constexpr std::size_t kRecvBatch = 64;
constexpr std::size_t kMaxBacklog = 1024;
constexpr std::size_t kPacketBuf = 1500;
constexpr std::size_t kBatchBytes = 65000;  // under the 65,507-byte limit of one UDP send
// Pacing and timer precision: a send due within this much is made at once, and a timer
// due this much later than needed is left alone.
constexpr ngtcp2_tstamp kPacingSlack = 250 * NGTCP2_MICROSECONDS;
constexpr ngtcp2_tstamp kTimerSlack = 250 * NGTCP2_MICROSECONDS;

ConnState* state_of(void* user_data) { return static_cast<ConnState*>(user_data); }

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

ngtcp2_cid random_cid(std::size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  util::fill_random({cid.data, len});
  return cid;
}

// --- ngtcp2 callbacks (they run inside ngtcp2 calls, under the endpoint lock) -----------

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { util::fill_random({dest, len}); }

int cb_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  auto* c = state_of(ud);
  *cid = random_cid(cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->core->reset_secret.data(),
                                                   c->core->reset_secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c->core->register_cid(*c, *cid);
  return 0;
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  state_of(ud)->core->unregister_cid(*cid);
  return 0;
}

void set_established(ConnState& c) {
  if (c.phase != Phase::Handshaking) return;
  c.phase = Phase::Established;
  c.core->later.push_back([tx = c.state.first]() mutable { tx.send(1); });
}

int cb_handshake_completed(ngtcp2_conn*, void* ud) {
  auto* c = state_of(ud);
  // A client's handshake completes before the server has checked the client's
  // certificate: the client waits for confirmation.
  if (c->server) set_established(*c);
  return 0;
}

int cb_handshake_confirmed(ngtcp2_conn*, void* ud) {
  set_established(*state_of(ud));
  return 0;
}

std::shared_ptr<StreamState> stream_of(ConnState& c, std::int64_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second;
}

int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
  auto* c = state_of(ud);
  auto s = std::make_shared<StreamState>();
  s->id = id;
  s->bidi = ngtcp2_is_bidi_stream(id);
  c->streams[id] = s;
  if (s->bidi) {
    c->incoming_bi.push_back(s);
    c->core->wake(c->accept_bi_sig);
  } else {
    c->incoming_uni.push_back(s);
    c->core->wake(c->accept_uni_sig);
  }
  return 0;
}

int cb_recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void*) {
  auto* c = state_of(ud);
  auto s = stream_of(*c, id);
  if (!s || s->stopped_locally) {
    // Nobody reads it: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
  } else {
    if (s->rpos > 0 && s->rpos == s->rbuf.size()) {
      s->rbuf.clear();
      s->rpos = 0;
    } else if (s->rpos >= 65536 && s->rpos * 2 >= s->rbuf.size()) {
      // A reader that never quite catches up must not keep everything it has read.
      s->rbuf.erase(s->rbuf.begin(), s->rbuf.begin() + static_cast<std::ptrdiff_t>(s->rpos));
      s->rpos = 0;
    }
    s->rbuf.insert(s->rbuf.end(), data, data + len);
  }
  if (s && (flags & NGTCP2_STREAM_DATA_FLAG_FIN)) s->fin_received = true;
  if (s) c->core->wake(s->rsig);
  return 0;
}

int cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
  auto* c = state_of(ud);
  auto s = stream_of(*c, id);
  if (!s) return 0;
  const std::uint64_t upto = offset + len;
  while (!s->chunks.empty() && s->chunks.front().off + s->chunks.front().data.size() <= upto)
    s->chunks.pop_front();
  return 0;
}

int cb_stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto* c = state_of(ud);
  auto s = stream_of(*c, id);
  if (s) {
    s->closed = true;
    s->closed_clean = !(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET);
    s->chunks.clear();
    c->core->wake(s->rsig);
    c->core->wake(s->wsig);
    c->core->wake(s->done_sig);
    c->streams.erase(id);
  }
  // ngtcp2 never gives stream credit back by itself.
  if (!ngtcp2_conn_is_local_stream(conn, id)) {
    if (ngtcp2_is_bidi_stream(id))
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    else
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
  }
  return 0;
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  auto* c = state_of(ud);
  if (auto s = stream_of(*c, id)) {
    s->reset_code = code;
    c->core->wake(s->rsig);
  }
  return 0;
}

int cb_extend_local_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
  auto* c = state_of(ud);
  c->core->wake(c->open_sig);
  return 0;
}

int cb_extend_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto* c = state_of(ud);
  if (auto s = stream_of(*c, id); s && s->has_unsent() && !s->in_ready) {
    s->in_ready = true;
    c->ready.push_back(id);
  }
  c->dirty = true;
  return 0;
}

int cb_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud) {
  auto* c = state_of(ud);
  c->dg_in.emplace_back(data, data + len);
  c->dg_in_bytes += len;
  // The oldest datagrams give way when the receive buffer is full.
  while (c->dg_in_bytes > c->transport->datagram_receive_buffer && !c->dg_in.empty()) {
    c->dg_in_bytes -= c->dg_in.front().size();
    c->dg_in.pop_front();
  }
  c->core->wake(c->dg_sig);
  return 0;
}

int cb_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  state_of(ud)->got_reset = true;
  return 0;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return state_of(ref->user_data)->conn; }

// Certificate verification for both sides: the configured verifier judges the end-entity
// certificate. GnuTLS carries no reason text, so the reason stays in the connection.
int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = state_of(ref->user_data);
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) {
    c->verify_error = "no certificate";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (auto err = c->crypto.verifier->check(ByteView(certs[0].data, certs[0].size))) {
    c->verify_error = *err;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.handshake_completed = cb_handshake_completed;
  cb.handshake_confirmed = cb_handshake_confirmed;
  cb.stream_open = cb_stream_open;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_local_streams_bidi = cb_extend_local_streams;
  cb.extend_max_local_streams_uni = cb_extend_local_streams;
  cb.extend_max_stream_data = cb_extend_stream_data;
  cb.recv_datagram = cb_recv_datagram;
  cb.recv_stateless_reset = cb_stateless_reset;
  return cb;
}

std::string transport_code_text(std::uint64_t code) {
  static const char* names[] = {"NO_ERROR",          "INTERNAL_ERROR",          "CONNECTION_REFUSED",
                                "FLOW_CONTROL_ERROR", "STREAM_LIMIT_ERROR",     "STREAM_STATE_ERROR",
                                "FINAL_SIZE_ERROR",  "FRAME_ENCODING_ERROR",    "TRANSPORT_PARAMETER_ERROR",
                                "CONNECTION_ID_LIMIT_ERROR", "PROTOCOL_VIOLATION", "INVALID_TOKEN",
                                "APPLICATION_ERROR", "CRYPTO_BUFFER_EXCEEDED", "KEY_UPDATE_ERROR",
                                "AEAD_LIMIT_REACHED", "NO_VIABLE_PATH"};
  char buf[64];
  if (code < std::size(names)) return names[code];
  if (code >= 0x100 && code <= 0x1FF) {
    std::snprintf(buf, sizeof buf, "CRYPTO_ERROR(0x%llx)", static_cast<unsigned long long>(code));
    return buf;
  }
  std::snprintf(buf, sizeof buf, "unknown error 0x%llx", static_cast<unsigned long long>(code));
  return buf;
}

}  // namespace

// --- addresses ----------------------------------------------------------------------------

void to_sockaddr(const Addr& a, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  len = static_cast<socklen_t>(a.size());
  std::memcpy(&ss, a.data(), a.size());
}

Addr from_sockaddr(const sockaddr* sa) {
  Addr a;
  std::memcpy(a.data(), sa, sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  return a;
}

std::string ConnEnd::text() const {
  switch (kind) {
    case Kind::ApplicationClosed:
      return "closed by peer: application code " + std::to_string(code) + (reason.empty() ? "" : ": " + reason);
    case Kind::PeerTransport:
      return "closed by peer: " + transport_code_text(code) + (reason.empty() ? "" : ": " + reason);
    case Kind::LocalTransport:
      return transport_code_text(code) + (reason.empty() ? "" : ": " + reason);
    case Kind::Reset: return "reset by peer";
    case Kind::TimedOut: return "timed out";
    case Kind::LocallyClosed: return "closed";
    case Kind::VersionMismatch: return "peer doesn't implement any supported version";
    case Kind::CidsExhausted: return "connection ids exhausted";
  }
  return "closed";
}

// --- connection state -----------------------------------------------------------------------

ConnState::ConnState(std::shared_ptr<Core> c) : core(std::move(c)), timer(rt::executor()) {}

ConnState::~ConnState() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

std::shared_ptr<ConnState> Core::find(ConnState* raw) {
  for (auto& c : conns)
    if (c.get() == raw) return c;
  return nullptr;
}

void Core::register_cid(ConnState& c, const ngtcp2_cid& cid) {
  auto key = cid_key(cid);
  if (auto self = find(&c)) by_cid[key] = self;
  c.cids.push_back(key);
}

void Core::unregister_cid(const ngtcp2_cid& cid) { by_cid.erase(cid_key(cid)); }

Result<std::shared_ptr<ConnState>> Core::make_conn(bool server, const Addr& remote, const CryptoConfig& crypto,
                                                   std::shared_ptr<const TransportSettings> transport,
                                                   bool migration, const ngtcp2_pkt_hd* hd,
                                                   std::string_view server_name) {
  auto c = std::make_shared<ConnState>(shared_from_this());
  c->server = server;
  c->remote = remote;
  c->crypto = crypto;
  c->transport = transport;
  c->migration = migration;
  c->local_sa = local_sa;
  c->local_len = local_len;
  to_sockaddr(remote, c->remote_sa, c->remote_len);
  c->ref.get_conn = get_conn;
  c->ref.user_data = c.get();

  const TransportSettings& ts = *transport;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.max_tx_udp_payload_size = ts.max_udp_payload;
  settings.no_tx_udp_payload_size_shaping = 1;
  settings.no_pmtud = 1;
  settings.handshake_timeout = static_cast<ngtcp2_duration>(ts.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.max_window = 0;
  settings.max_stream_window = 0;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = ts.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = ts.stream_receive_window;
  params.initial_max_stream_data_uni = ts.stream_receive_window;
  params.initial_max_data = ts.receive_window;
  params.initial_max_streams_bidi = ts.max_bidi_streams;
  params.initial_max_streams_uni = ts.max_uni_streams;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(ts.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  params.max_datagram_frame_size = ts.datagram_receive_buffer > 0 ? 65535 : 0;
  params.grease_quic_bit = cfg.grease_quic_bit ? 1 : 0;
  params.active_connection_id_limit = 4;

  auto callbacks = make_callbacks(server);
  ngtcp2_path path = c->path();
  ngtcp2_cid scid = random_cid(cfg.cid_length);
  int rv;
  if (server) {
    params.disable_active_migration = migration ? 0 : 1;
    params.original_dcid = hd->dcid;
    params.original_dcid_present = 1;
    params.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret.data(),
                                                 reset_secret.size(), &scid);
    rv = ngtcp2_conn_server_new(&c->conn, &hd->scid, &scid, &path, hd->version, &callbacks, &settings,
                                &params, nullptr, c.get());
  } else {
    ngtcp2_cid dcid = random_cid(18);
    rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                &params, nullptr, c.get());
  }
  if (rv != 0) return Error::invalid(std::string("QUIC: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_keep_alive_timeout(c->conn,
                                     static_cast<ngtcp2_duration>(ts.keep_alive.count()) * NGTCP2_MILLISECONDS);

  // TLS 1.3 session: no early data, no tickets (nothing is shared between connections).
  unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_TICKETS;
  auto tls_fail = [&](int err) { return Error::invalid(std::string("TLS setup: ") + gnutls_strerror(err)); };
  if (int err = gnutls_init(&c->tls, flags); err < 0) return tls_fail(err);
  int err = server ? ngtcp2_crypto_gnutls_configure_server_session(c->tls)
                   : ngtcp2_crypto_gnutls_configure_client_session(c->tls);
  if (err != 0) return Error::invalid("TLS setup: the QUIC glue refused the session");
  const char* where = nullptr;
  if (err = gnutls_priority_set_direct(c->tls, crypto.priority.c_str(), &where); err < 0) return tls_fail(err);
  if (err = gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, crypto.credentials.get()); err < 0)
    return tls_fail(err);
  if (server) gnutls_certificate_server_set_request(c->tls, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(crypto.alpn.data())),
                      static_cast<unsigned>(crypto.alpn.size())};
  if (err = gnutls_alpn_set_protocols(c->tls, &alpn, 1, GNUTLS_ALPN_MANDATORY); err < 0) return tls_fail(err);
  gnutls_session_set_verify_function(c->tls, verify_peer);
  gnutls_session_set_ptr(c->tls, &c->ref);
  if (!server && !server_name.empty())
    gnutls_server_name_set(c->tls, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
  ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);

  conns.push_back(c);
  c->cids.push_back(cid_key(scid));
  by_cid[cid_key(scid)] = c;
  if (server) {
    // Retransmitted Initials still carry the client's original destination id.
    c->cids.push_back(cid_key(hd->dcid));
    by_cid[cid_key(hd->dcid)] = c;
  }
  later.push_back([tx = count.first, n = conns.size()]() mutable { tx.send(n); });
  return c;
}

// --- receiving --------------------------------------------------------------------------------

void Core::on_datagram(const Addr& from, Bytes& data) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), cfg.cid_length);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (accepting && default_server) send_version_negotiation(from, vc);
    return;
  }
  if (rv != 0) return;
  auto key = cid_key(vc.dcid, vc.dcidlen);
  if (auto it = by_cid.find(key); it != by_cid.end()) {
    auto c = it->second;
    conn_recv(*c, from, data);
    return;
  }
  if (auto it = pending.find(key); it != pending.end()) {
    if (it->second->packets.size() < kMaxPendingPackets) it->second->packets.push_back(std::move(data));
    return;
  }
  if (data[0] & 0x80) {
    if (!accepting || !default_server || pending.size() >= kMaxPending) return;
    auto p = std::make_shared<Incoming::Pending>();
    if (ngtcp2_accept(&p->hd, data.data(), data.size()) != 0) return;
    p->remote = from;
    p->dcid_key = key;
    p->packets.push_back(std::move(data));
    pending[key] = p;
    if (accept_tx.try_send(p) != rt::TrySend::Sent) pending.erase(key);
    return;
  }
  // A short-header packet for no connection of ours. It may be a stateless reset from a
  // peer that lost our connection: those carry a random destination id, so only the
  // connections to that address can recognise one (by its token).
  auto list = conns;
  for (auto& c : list) {
    if (!c->active() || c->remote != from) continue;
    conn_recv(*c, from, data);
    if (!c->active()) return;
  }
  send_stateless_reset(from, ByteView(vc.dcid, vc.dcidlen), data.size());
}

void Core::send_stateless_reset(const Addr& to, ByteView dcid, std::size_t received_len) {
  // Smaller than what came in, so that two endpoints can never ping-pong resets.
  if (received_len < 43 || dcid.size() != cfg.cid_length) return;
  std::size_t out_len = std::min<std::size_t>(received_len - 1, 43);
  ngtcp2_cid cid{};
  cid.datalen = dcid.size();
  std::memcpy(cid.data, dcid.data(), dcid.size());
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret.data(), reset_secret.size(), &cid) != 0)
    return;
  std::uint8_t rand[64];
  std::size_t randlen = out_len - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  util::fill_random({rand, randlen});
  std::uint8_t buf[64];
  auto n = ngtcp2_pkt_write_stateless_reset(buf, sizeof buf, token, rand, randlen);
  if (n > 0) sock->send(to, ByteView(buf, static_cast<std::size_t>(n)));
}

void Core::send_version_negotiation(const Addr& to, const ngtcp2_version_cid& vc) {
  std::uint8_t buf[256];
  std::uint8_t unused;
  util::fill_random({&unused, 1});
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid,
                                                vc.dcidlen, versions, 1);
  if (n > 0) sock->send(to, ByteView(buf, static_cast<std::size_t>(n)));
}

void Core::conn_recv(ConnState& c, const Addr& from, ByteView data) {
  if (c.phase == Phase::Closing) {
    // Answer with the close again, less often the more arrives.
    ++c.close_recv_count;
    if ((c.close_recv_count & (c.close_recv_count - 1)) == 0 && !c.close_packet.empty())
      send_packet(c, c.remote, c.close_packet);
    return;
  }
  if (!c.active()) return;
  if (c.server && !c.migration && from != c.remote) return;
  c.bytes_received += data.size();
  sockaddr_storage from_sa;
  socklen_t from_len;
  to_sockaddr(from, from_sa, from_len);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_sa), local_len},
                   {reinterpret_cast<sockaddr*>(&from_sa), from_len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, data.data(), data.size(), now_ts());
  if (rv != 0) {
    fail(c, rv);
    return;
  }
  c.dirty = true;
}

void Core::fail(ConnState& c, int liberr) {
  if (!c.active()) return;
  ConnEnd end;
  switch (liberr) {
    case NGTCP2_ERR_DRAINING: {
      const ngtcp2_ccerr* cc = ngtcp2_conn_get_ccerr(c.conn);
      if (c.got_reset) {
        end.kind = ConnEnd::Kind::Reset;
      } else if (cc->type == NGTCP2_CCERR_TYPE_APPLICATION) {
        end.kind = ConnEnd::Kind::ApplicationClosed;
        end.code = cc->error_code;
        end.reason.assign(reinterpret_cast<const char*>(cc->reason), cc->reasonlen);
      } else {
        end.kind = ConnEnd::Kind::PeerTransport;
        end.code = cc->error_code;
        end.reason.assign(reinterpret_cast<const char*>(cc->reason), cc->reasonlen);
      }
      start_draining(c, std::move(end));
      return;
    }
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      end.kind = ConnEnd::Kind::VersionMismatch;
      set_end(c, std::move(end));
      remove(c);
      return;
    case NGTCP2_ERR_DROP_CONN:
      end.kind = ConnEnd::Kind::LocalTransport;
      end.code = NGTCP2_INTERNAL_ERROR;
      end.reason = "connection dropped";
      set_end(c, std::move(end));
      remove(c);
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      end.kind = ConnEnd::Kind::TimedOut;
      end.handshake_timeout = liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT;
      set_end(c, std::move(end));
      remove(c);
      return;
    default: break;
  }
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_ccerr_set_tls_alert(&cc, ngtcp2_conn_get_tls_alert(c.conn), nullptr, 0);
  } else {
    ngtcp2_ccerr_set_liberr(&cc, liberr, nullptr, 0);
  }
  end.kind = liberr == NGTCP2_ERR_CONNECTION_ID_LIMIT ? ConnEnd::Kind::CidsExhausted : ConnEnd::Kind::LocalTransport;
  end.code = cc.error_code;
  end.reason = !c.verify_error.empty() ? c.verify_error : std::string(ngtcp2_strerror(liberr));
  start_closing(c, cc, std::move(end));
}

void Core::set_end(ConnState& c, ConnEnd end) {
  if (c.end) return;
  c.end = std::move(end);
  later.push_back([tx = c.state.first]() mutable { tx.send(2); });
  for (auto& [id, s] : c.streams) {
    wake(s->rsig);
    wake(s->wsig);
    wake(s->done_sig);
  }
  for (auto* q : {&c.incoming_bi, &c.incoming_uni})
    for (auto& s : *q) wake(s->rsig);
  wake(c.accept_bi_sig);
  wake(c.accept_uni_sig);
  wake(c.open_sig);
  wake(c.dg_sig);
  c.dg_out.clear();
  c.dg_out_bytes = 0;
}

void Core::start_closing(ConnState& c, const ngtcp2_ccerr& ccerr, ConnEnd end) {
  set_end(c, std::move(end));
  std::uint8_t buf[kPacketBuf];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf, sizeof buf, &ccerr, now_ts());
  c.phase = Phase::Closing;
  if (n > 0) {
    c.close_packet.assign(buf, buf + n);
    send_packet(c, c.remote, c.close_packet);
  } else {
    remove(c);
    return;
  }
  auto self = find(&c);
  if (!self) return;
  ngtcp2_duration pto = ngtcp2_conn_get_pto(c.conn);
  c.armed_at = now_ts() + 3 * pto;
  c.timer.expires_after(std::chrono::nanoseconds(3 * pto));
  c.timer.async_wait([self](const boost::system::error_code& ec) {
    if (ec) return;
    Locked lk(*self->core);
    self->core->remove(*self);
  });
}

void Core::start_draining(ConnState& c, ConnEnd end) {
  set_end(c, std::move(end));
  c.phase = Phase::Draining;
  auto self = find(&c);
  if (!self) return;
  ngtcp2_duration pto = ngtcp2_conn_get_pto(c.conn);
  c.timer.expires_after(std::chrono::nanoseconds(3 * pto));
  c.timer.async_wait([self](const boost::system::error_code& ec) {
    if (ec) return;
    Locked lk(*self->core);
    self->core->remove(*self);
  });
}

void Core::remove(ConnState& c) {
  if (c.phase == Phase::Done) return;
  c.phase = Phase::Done;
  for (auto& k : c.cids) {
    auto it = by_cid.find(k);
    if (it != by_cid.end() && it->second.get() == &c) by_cid.erase(it);
  }
  c.cids.clear();
  c.timer.cancel();
  auto it = std::find_if(conns.begin(), conns.end(), [&](auto& p) { return p.get() == &c; });
  if (it != conns.end()) {
    // Keep the state alive until the lock is released: handles may still refer to it.
    later.push_back([keep = *it] {});
    conns.erase(it);
  }
  later.push_back([tx = count.first, n = conns.size()]() mutable { tx.send(n); });
}

// --- sending ----------------------------------------------------------------------------------

bool Core::send_batch(ConnState& c, const Addr& to, ByteView data, std::size_t segment) {
  c.bytes_sent += data.size();
  std::size_t taken = 0;
  if (!blocked) {
    const std::size_t count = (data.size() + segment - 1) / segment;
    taken = sock->send_segments(to, data, segment);
    if (taken >= count) return true;
    blocked = true;
    later.push_back([self = shared_from_this()] { rt::detach(self->wait_writable()); });
  }
  // Held back for later; past the limit the datagrams are dropped and loss recovery repairs them.
  if (backlog_datagrams < kMaxBacklog) {
    auto rest = data.subspan(std::min(data.size(), taken * segment));
    backlog.push_back(Held{to, Bytes(rest.begin(), rest.end()), segment});
    backlog_datagrams += (rest.size() + segment - 1) / segment;
  }
  return false;
}

rt::Task<> Core::wait_writable() {
  auto self = shared_from_this();
  for (;;) {
    co_await sock->writable();
    Locked lk(*this);
    while (!backlog.empty()) {
      auto& h = backlog.front();
      const std::size_t count = (h.data.size() + h.segment - 1) / h.segment;
      const std::size_t taken = sock->send_segments(h.to, h.data, h.segment);
      backlog_datagrams -= std::min(taken, count);
      if (taken < count) {
        h.data.erase(h.data.begin(), h.data.begin() + static_cast<std::ptrdiff_t>(taken * h.segment));
        break;
      }
      backlog.pop_front();
    }
    if (!backlog.empty()) continue;
    blocked = false;
    for (auto& c : conns) c->dirty = true;
    flush_all_dirty();
    co_return;
  }
}

void Core::flush_all_dirty() {
  auto list = conns;
  for (auto& c : list)
    if (c->dirty) flush(*c);
}

void Core::flush(ConnState& c) {
  c.dirty = false;
  if (!c.active()) return;
  if (blocked) {
    c.dirty = true;
    return;
  }
  auto self = find(&c);
  if (!self) return;
  const ngtcp2_tstamp ts = now_ts();
  std::size_t max_pkts = std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(c.conn) / c.transport->max_udp_payload,
                                                 1, 64);
  const std::size_t max_payload = c.transport->max_udp_payload;
  // Packets go out in batches of equal-sized datagrams (one system call for many); a shorter
  // packet ends its batch, a longer one starts the next.
  if (txbuf.size() < kBatchBytes + max_payload) txbuf.resize(kBatchBytes + max_payload);
  std::size_t used = 0, segment = 0;
  bool stalled = false;  // the socket would block
  auto emit = [&] {
    if (used > 0 && !send_batch(c, c.remote, ByteView(txbuf.data(), used), segment)) stalled = true;
    used = 0;
  };
  std::size_t pkts = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t idle_rounds = 0;  // guards against a stream that makes no progress

  while (pkts < max_pkts && !stalled) {
    std::uint8_t* buf = txbuf.data() + used;
    ngtcp2_ssize nwrite;
    if (!c.dg_out.empty()) {
      int accepted = 0;
      auto& d = c.dg_out.front();
      ngtcp2_vec v{d.data(), d.size()};
      // An empty datagram is no vector at all: ngtcp2 asserts on a vector of length 0.
      nwrite = ngtcp2_conn_writev_datagram(c.conn, &ps.path, &pi, buf, max_payload, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, d.empty() ? 0 : 1, ts);
      if (accepted) {
        c.dg_out_bytes -= d.size();
        c.dg_out.pop_front();
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite < 0) {
        if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT) {
          // Larger than the peer takes: drop it.
          if (!accepted && !c.dg_out.empty()) {
            c.dg_out_bytes -= c.dg_out.front().size();
            c.dg_out.pop_front();
          }
          continue;
        }
        emit();
        fail(c, static_cast<int>(nwrite));
        return;
      }
    } else {
      std::int64_t sid = -1;
      std::shared_ptr<StreamState> s;
      while (!c.ready.empty()) {
        s = stream_of(c, c.ready.front());
        if (s && s->has_unsent() && !s->send_shut) break;
        if (s) s->in_ready = false;
        c.ready.pop_front();
        s = nullptr;
      }
      ngtcp2_vec vec[16];
      std::size_t vcnt = 0;
      std::uint64_t unsent = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (s) {
        sid = s->id;
        for (auto& ch : s->chunks) {
          std::uint64_t end = ch.off + ch.data.size();
          if (end <= s->written) continue;
          if (vcnt == std::size(vec)) break;
          std::uint64_t from = s->written > ch.off ? s->written - ch.off : 0;
          vec[vcnt++] = ngtcp2_vec{ch.data.data() + from, static_cast<std::size_t>(ch.data.size() - from)};
        }
        unsent = s->queued - s->written;
        std::uint64_t in_vec = 0;
        for (std::size_t i = 0; i < vcnt; ++i) in_vec += vec[i].len;
        if (s->fin_queued && in_vec == unsent) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        unsent = in_vec;
      }
      ngtcp2_ssize ndatalen = -1;
      nwrite = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buf, max_payload, &ndatalen,
                                         flags, sid, vcnt ? vec : nullptr, vcnt, ts);
      if (s && ndatalen >= 0) {
        s->written += static_cast<std::uint64_t>(ndatalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::uint64_t>(ndatalen) == unsent)
          s->fin_written = true;
        wake(s->wsig);
        // Round robin: the stream goes to the back of the line.
        c.ready.pop_front();
        if (s->has_unsent()) {
          c.ready.push_back(s->id);
        } else {
          s->in_ready = false;
        }
        idle_rounds = 0;
      }
      if (nwrite < 0) {
        if (nwrite == NGTCP2_ERR_WRITE_MORE) {
          if (++idle_rounds > 64) break;
          continue;
        }
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
            nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
          if (s) {
            s->in_ready = false;
            if (!c.ready.empty() && c.ready.front() == s->id) c.ready.pop_front();
            if (nwrite != NGTCP2_ERR_STREAM_DATA_BLOCKED) {
              // Not shut here: the peer stopped it (ngtcp2 does not tell the code).
              if (!s->send_shut) s->stopped_code = 0;
              s->send_shut = true;
              wake(s->done_sig);
              wake(s->wsig);
            }
          }
          continue;
        }
        emit();
        fail(c, static_cast<int>(nwrite));
        return;
      }
    }
    if (nwrite == 0) break;
    ++pkts;
    const auto n = static_cast<std::size_t>(nwrite);
    if (used == 0) {
      segment = n;
      used = n;
    } else if (n > segment) {
      emit();
      std::memmove(txbuf.data(), buf, n);
      segment = n;
      used = n;
    } else {
      used += n;
      if (n < segment) emit();
    }
    if (used + max_payload > kBatchBytes) emit();
  }
  emit();
  if (stalled) c.dirty = true;
  // Pacing says when the next packet may go (ngtcp2 writes nothing before). That needs a
  // timer only while something may be waiting: the quantum was used up, nothing could be
  // written, or our own queues still hold data. After a run that ngtcp2 ended itself with
  // nothing left, only the other timers are armed.
  const ngtcp2_tstamp unpaced = ngtcp2_conn_get_expiry(c.conn);
  ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
  if (pkts == max_pkts) c.dirty = true;
  const bool waiting = c.dirty || pkts == 0 || !c.dg_out.empty() || !c.ready.empty();
  arm_timer(self, waiting ? ngtcp2_conn_get_expiry(c.conn) : unpaced);
}

void Core::arm_timer(const std::shared_ptr<ConnState>& c, ngtcp2_tstamp expiry) {
  if (!c->active()) return;
  const ngtcp2_tstamp now = now_ts();
  if (c->dirty && expiry <= now + kPacingSlack) {
    // More to write (the send quantum was used up) and pacing allows it about now: go on
    // after the work already queued, without a timer.
    if (!c->posted) {
      c->posted = true;
      boost::asio::post(rt::executor(), [c] {
        Locked lk(*c->core);
        c->posted = false;
        c->core->on_timer(c);
      });
    }
    return;
  }
  if (expiry == UINT64_MAX) {
    c->timer.cancel();
    c->armed_at = UINT64_MAX;
    return;
  }
  // The earlier timer fires first and re-arms; one due a little later than now needed is
  // kept rather than moved (moving a timer costs a system call).
  if (expiry + kTimerSlack >= c->armed_at) return;
  c->armed_at = expiry;
  c->timer.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
  c->timer.async_wait([c](const boost::system::error_code& ec) {
    if (ec) return;
    Locked lk(*c->core);
    c->armed_at = UINT64_MAX;
    c->core->on_timer(c);
  });
}

void Core::on_timer(const std::shared_ptr<ConnState>& c) {
  if (!c->active()) return;
  ngtcp2_tstamp now = now_ts();
  if (ngtcp2_conn_get_expiry(c->conn) <= now) {
    int rv = ngtcp2_conn_handle_expiry(c->conn, now);
    if (rv != 0) {
      fail(*c, rv);
      return;
    }
  }
  flush(*c);
}

// --- the receive task -------------------------------------------------------------------------

rt::Task<> Core::recv_loop() {
  auto self = shared_from_this();
  std::vector<RecvDatagram> batch;
  for (;;) {
    batch.clear();
    bool open = co_await sock->recv(batch, kRecvBatch);
    if (!open) break;
    Locked lk(*this);
    for (auto& d : batch) on_datagram(d.from, d.data);
    flush_all_dirty();
  }
  Locked lk(*this);
  accepting = false;
  accept_tx.reset();
}

// --- Endpoint ---------------------------------------------------------------------------------

struct Endpoint::Impl {
  std::shared_ptr<Core> core;
};

Endpoint::Endpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Endpoint::~Endpoint() {
  Locked lk(*impl_->core);
  impl_->core->accepting = false;
  impl_->core->accept_tx.reset();
}

Result<std::shared_ptr<Endpoint>> Endpoint::create(std::shared_ptr<DatagramSocket> socket, EndpointConfig config,
                                                   std::shared_ptr<const ServerConfig> default_server) {
  auto core = std::make_shared<Core>();
  core->sock = std::move(socket);
  core->local = core->sock->local_addr();
  to_sockaddr(core->local, core->local_sa, core->local_len);
  core->cfg = config;
  core->default_server = std::move(default_server);
  util::fill_random(core->reset_secret);
  auto [tx, rx] = rt::unbounded<std::shared_ptr<Incoming::Pending>>();
  core->accept_tx = std::move(tx);
  core->accept_rx = std::move(rx);
  if (auto ex = core->sock->receive_executor()) {
    rt::spawn_on(*ex, core->recv_loop());
  } else {
    rt::detach(core->recv_loop());
  }
  return std::shared_ptr<Endpoint>(new Endpoint(std::make_unique<Impl>(Impl{core})));
}

rt::Task<std::optional<Incoming>> Endpoint::accept() {
  auto core = impl_->core;
  for (;;) {
    auto p = co_await core->accept_rx.recv();
    if (!p) co_return std::nullopt;
    Locked lk(*core);
    if ((*p)->decided) continue;
    Incoming in;
    in.ep_ = shared_from_this();
    in.p_ = *p;
    co_return std::optional<Incoming>(std::move(in));
  }
}

Result<Connection> Endpoint::connect(const Addr& remote, std::shared_ptr<const ClientConfig> config,
                                     std::string_view server_name) {
  auto& core = *impl_->core;
  Locked lk(core);
  if (core.closed) return Error::invalid("the endpoint is closed");
  auto c = core.make_conn(false, remote, config->crypto, config->transport, true, nullptr, server_name);
  if (!c) return c.error();
  core.flush(**c);
  return Connection(*c);
}

void Endpoint::close(std::uint64_t code, std::string_view reason) {
  auto& core = *impl_->core;
  Locked lk(core);
  core.closed = true;
  core.accepting = false;
  core.accept_tx.reset();
  auto list = core.conns;
  for (auto& c : list) {
    if (!c->active()) continue;
    ngtcp2_ccerr cc;
    ngtcp2_ccerr_default(&cc);
    ngtcp2_ccerr_set_application_error(&cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                       reason.size());
    core.start_closing(*c, cc, ConnEnd{ConnEnd::Kind::LocallyClosed, code, std::string(reason)});
  }
}

rt::Task<> Endpoint::idle() {
  auto rx = impl_->core->count.first.subscribe();
  co_await rx.wait_for([](const std::size_t& n) { return n == 0; });
}

std::size_t Endpoint::connection_count() const {
  Locked lk(*impl_->core);
  return impl_->core->conns.size();
}

// --- Incoming ---------------------------------------------------------------------------------

Incoming::~Incoming() {
  if (p_ && ep_) ignore();
}

Addr Incoming::remote_address() const { return p_->remote; }

void Incoming::ignore() { decline(false); }

void Incoming::refuse() { decline(true); }

void Incoming::decline(bool refuse) {
  if (!p_ || !ep_) return;
  auto& core = *ep_->impl_->core;
  Locked lk(core);
  if (!p_->decided) {
    p_->decided = true;
    core.pending.erase(p_->dcid_key);
    if (refuse) {
      std::uint8_t buf[kPacketBuf];
      // The client's destination id doubles as our source id: it keys the Initial packets.
      auto n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, p_->hd.version, &p_->hd.scid, &p_->hd.dcid,
                                                    NGTCP2_CONNECTION_REFUSED, nullptr, 0);
      if (n > 0) core.sock->send(p_->remote, ByteView(buf, static_cast<std::size_t>(n)));
    }
  }
  p_.reset();
}

Result<Connection> Incoming::accept(std::shared_ptr<const ServerConfig> config) {
  if (!p_ || !ep_) return Error::invalid("the attempt was already decided");
  auto& core = *ep_->impl_->core;
  Locked lk(core);
  auto p = std::move(p_);
  if (p->decided) return Error::invalid("the attempt was already decided");
  p->decided = true;
  core.pending.erase(p->dcid_key);
  if (!config) config = core.default_server;
  if (core.closed || !config) return Error::invalid("the endpoint is closed");
  auto c = core.make_conn(true, p->remote, config->crypto, config->transport, config->migration, &p->hd, {});
  if (!c) return c.error();
  for (auto& pkt : p->packets) core.conn_recv(**c, p->remote, pkt);
  core.flush(**c);
  return Connection(*c);
}

}  // namespace derurid::quic
