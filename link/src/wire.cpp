#include "link/src/wire.h"


#include "base/Utf8.h"
#include "link/src/labels.h"

namespace derurid::wire {

namespace {

struct TooDeep {};

// Readers of one field. Each returns false when the field is missing (if required) or of
// the wrong type, which makes the whole message unreadable.
const Json* field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool read_text(const Json& obj, const char* key, std::string& out) {
  const Json* f = field(obj, key);
  if (!f || !f->is_string()) return false;
  out = f->get<std::string>();
  return true;
}

template <class T>
bool read_uint(const Json& obj, const char* key, T& out) {
  const Json* f = field(obj, key);
  if (!f) return false;
  if (f->is_number_unsigned()) {
    auto v = f->get<std::uint64_t>();
    if (v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
    return true;
  }
  if (f->is_number_integer()) {
    auto v = f->get<std::int64_t>();
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
    return true;
  }
  return false;
}

// An optional text: absent is empty; when present it must be a text.
bool read_optional_text(const Json& obj, const char* key, std::string& out) {
  const Json* f = field(obj, key);
  if (!f) return true;
  if (!f->is_string()) return false;
  out = f->get<std::string>();
  return true;
}

void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

void put_label(Bytes& out, std::string_view label) {
  put(out, as_bytes(label));
  out.push_back(0);
}

// The 16 bytes that the 32 hex digits of the host's room id stand for.
void put_room(Bytes& out, const identity::DeviceId& host) { put(out, *util::unhex_n<16>(host.room())); }

std::string with_peer(const char* kind, const PeerId& peer) {
  Json v = Json::object();
  v["peer"] = peer_text(peer);
  v["t"] = kind;
  return dump_json(v);
}

void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_removed(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void trim_white(std::u32string& s) {
  while (!s.empty() && util::is_unicode_space(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && util::is_unicode_space(s[i])) ++i;
  s.erase(0, i);
}

}  // namespace

std::optional<Json> parse_json(std::string_view text) {
  try {
    Json::parser_callback_t guard = [](int depth, Json::parse_event_t event, Json&) {
      if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
          depth >= kMaxJsonDepth)
        throw TooDeep{};
      return true;
    };
    Json v = Json::parse(text.begin(), text.end(), guard, /*allow_exceptions=*/false);
    if (v.is_discarded()) return std::nullopt;
    return v;
  } catch (const TooDeep&) {
    return std::nullopt;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json Signal::to_value() const {
  Json o = Json::object();
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Hello>) {
          o["k"] = "hello";
          o["v"] = s.v;
          o["id"] = s.id;
          o["name"] = s.name;
          o["nonce"] = s.nonce;
          o["ts"] = s.ts;
          if (s.pair) o["pair"] = *s.pair;
          if (s.resume) o["resume"] = true;
          o["sig"] = s.sig;
        } else if constexpr (std::is_same_v<T, Welcome>) {
          o["k"] = "welcome";
          o["v"] = s.v;
          o["id"] = s.id;
          o["name"] = s.name;
          o["nonce"] = s.nonce;
          o["sig"] = s.sig;
        } else if constexpr (std::is_same_v<T, Reject>) {
          o["k"] = "reject";
          o["reason"] = s.reason;
          o["nonce"] = s.nonce;
          o["sig"] = s.sig;
        } else {
          o["k"] = "cands";
          o["round"] = s.round;
          o["list"] = s.list;
          o["mac"] = s.mac;
        }
      },
      v);
  return o;
}

std::optional<Signal> Signal::from_value(const Json& o) {
  if (!o.is_object()) return std::nullopt;
  std::string k;
  if (!read_text(o, "k", k)) return std::nullopt;
  if (k == "hello") {
    Hello h;
    if (!read_uint(o, "v", h.v) || !read_text(o, "id", h.id) || !read_text(o, "name", h.name) ||
        !read_text(o, "nonce", h.nonce) || !read_uint(o, "ts", h.ts) || !read_text(o, "sig", h.sig))
      return std::nullopt;
    if (const Json* p = field(o, "pair"); p && !p->is_null()) {
      if (!p->is_string()) return std::nullopt;
      h.pair = p->get<std::string>();
    }
    if (const Json* r = field(o, "resume")) {
      if (!r->is_boolean()) return std::nullopt;
      h.resume = r->get<bool>();
    }
    return Signal{std::move(h)};
  }
  if (k == "welcome") {
    Welcome w;
    if (!read_uint(o, "v", w.v) || !read_text(o, "id", w.id) || !read_text(o, "name", w.name) ||
        !read_text(o, "nonce", w.nonce) || !read_text(o, "sig", w.sig))
      return std::nullopt;
    return Signal{std::move(w)};
  }
  if (k == "reject") {
    Reject r;
    if (!read_text(o, "reason", r.reason) || !read_text(o, "nonce", r.nonce) || !read_text(o, "sig", r.sig))
      return std::nullopt;
    return Signal{std::move(r)};
  }
  if (k == "cands") {
    Cands c;
    if (!read_uint(o, "round", c.round) || !read_text(o, "mac", c.mac)) return std::nullopt;
    const Json* list = field(o, "list");
    if (!list || !list->is_array()) return std::nullopt;
    for (const auto& e : *list) {
      if (!e.is_string()) return std::nullopt;
      c.list.push_back(e.get<std::string>());
    }
    return Signal{std::move(c)};
  }
  return std::nullopt;
}

std::optional<FromService> FromService::parse(std::string_view text) {
  auto o = parse_json(text);
  if (!o || !o->is_object()) return std::nullopt;
  std::string t;
  if (!read_text(*o, "t", t)) return std::nullopt;
  if (t == "joined" || t == "join") {
    std::string peer, seen;
    if (!read_text(*o, "peer", peer) || !read_optional_text(*o, "seen", seen)) return std::nullopt;
    if (t == "joined") return FromService{Joined{std::move(peer), std::move(seen)}};
    return FromService{Join{std::move(peer), std::move(seen)}};
  }
  if (t == "leave") {
    std::string peer;
    if (!read_text(*o, "peer", peer)) return std::nullopt;
    return FromService{Leave{std::move(peer)}};
  }
  if (t == "msg") {
    Msg m;
    if (const Json* p = field(*o, "peer"); p && !p->is_null()) {
      if (!p->is_string()) return std::nullopt;
      m.peer = p->get<std::string>();
    }
    const Json* data = field(*o, "data");
    if (!data) return std::nullopt;
    m.data = std::move((*o)["data"]);
    return FromService{std::move(m)};
  }
  return std::nullopt;
}

std::string msg_to_host(const Json& signal) {
  Json v = Json::object();
  v["data"] = signal;
  v["t"] = "msg";
  return dump_json(v);
}

std::string msg_to_peer(const PeerId& peer, const Json& signal) {
  Json v = Json::object();
  v["data"] = signal;
  v["peer"] = peer_text(peer);
  v["t"] = "msg";
  return dump_json(v);
}

std::string admit(const PeerId& peer) { return with_peer("admit", peer); }
std::string kick(const PeerId& peer) { return with_peer("kick", peer); }

std::string peer_text(const PeerId& peer) { return util::hex(peer); }
std::optional<PeerId> parse_peer(std::string_view text) { return util::unhex_n<4>(text); }

Bytes hello_bytes(const identity::DeviceId& host, const identity::DeviceId& client, std::string_view name,
                  const Nonce& nonce, std::uint64_t ts_ms, const std::optional<Proof>& proof, bool resume) {
  Bytes out;
  out.reserve(157 + name.size());
  put_label(out, labels::kHello);
  put_room(out, host);
  put(out, host.bytes);
  put(out, client.bytes);
  put(out, nonce);
  put_u64(out, ts_ms);
  put_u16(out, static_cast<std::uint16_t>(name.size()));
  put(out, as_bytes(name));
  if (proof) {
    out.push_back(1);
    put(out, *proof);
  } else {
    out.push_back(0);
  }
  out.push_back(resume ? 1 : 0);
  return out;
}

Bytes reply_bytes(ReplyKind kind, const identity::DeviceId& host, const identity::DeviceId& client,
                  const Nonce& nonce, std::string_view text) {
  Bytes out;
  out.reserve(117 + text.size());
  put_label(out, kind == ReplyKind::Welcome ? labels::kWelcome : labels::kReject);
  put_room(out, host);
  put(out, host.bytes);
  put(out, client.bytes);
  put(out, nonce);
  put_u16(out, static_cast<std::uint16_t>(std::min<std::size_t>(text.size(), 0xFFFF)));
  put(out, as_bytes(text));
  return out;
}

std::array<std::uint8_t, 32> cands_mac(ByteView key, std::uint8_t role, std::uint64_t round,
                                       const std::vector<std::string>& list) {
  Bytes head;
  put_label(head, labels::kCands);
  head.push_back(role);
  put_u64(head, round);
  std::string joined;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) joined.push_back(',');
    joined += list[i];
  }
  return util::hmac_sha256(key, {head, as_bytes(joined)});
}

Signal hello(const identity::Identity& client, const identity::DeviceId& host, std::string_view name,
             const Nonce& nonce, std::uint64_t ts_ms, const std::optional<Proof>& proof, bool resume) {
  std::string clipped = clip_name(name);
  auto sig = client.sign(hello_bytes(host, client.id(), clipped, nonce, ts_ms, proof, resume));
  Hello h;
  h.id = client.id().to_hex();
  h.name = std::move(clipped);
  h.nonce = util::hex(nonce);
  h.ts = ts_ms;
  if (proof) h.pair = util::hex(*proof);
  h.resume = resume;
  h.sig = util::hex(sig);
  return Signal{std::move(h)};
}

Signal welcome(const identity::Identity& host, const identity::DeviceId& client, std::string_view name,
               const Nonce& nonce) {
  std::string clipped = clip_name(name);
  auto sig = host.sign(reply_bytes(ReplyKind::Welcome, host.id(), client, nonce, clipped));
  return Signal{Welcome{1, host.id().to_hex(), std::move(clipped), util::hex(nonce), util::hex(sig)}};
}

Signal reject(const identity::Identity& host, const identity::DeviceId& client, std::string_view reason,
              const Nonce& nonce) {
  auto sig = host.sign(reply_bytes(ReplyKind::Reject, host.id(), client, nonce, reason));
  return Signal{Reject{std::string(reason), util::hex(nonce), util::hex(sig)}};
}

Signal cands(ByteView key, std::uint8_t own_role, std::uint64_t round, const std::vector<std::string>& list) {
  return Signal{Cands{round, list, util::hex(cands_mac(key, own_role, round, list))}};
}

const char* hello_error_name(HelloError e) {
  switch (e) {
    case HelloError::Malformed: return "Malformed";
    case HelloError::BadSignature: return "BadSignature";
    case HelloError::Stale: return "Stale";
  }
  return "Malformed";
}

std::variant<CheckedHello, HelloError> check_hello(const identity::DeviceId& host, const Signal& signal,
                                                   std::uint64_t now_ms) {
  const Hello* h = signal.as<Hello>();
  if (!h || h->v != 1) return HelloError::Malformed;
  if (h->name.size() > kMaxNameBytes) return HelloError::Malformed;
  auto id = identity::DeviceId::parse(h->id);
  if (!id) return HelloError::Malformed;
  auto nonce = util::unhex_n<16>(h->nonce);
  if (!nonce) return HelloError::Malformed;
  std::optional<Proof> proof;
  if (h->pair) {
    proof = util::unhex_n<32>(*h->pair);
    if (!proof) return HelloError::Malformed;
  }
  auto sig = util::unhex_n<64>(h->sig);
  if (!sig) return HelloError::Malformed;
  const identity::DeviceId& client = *id;
  if (!client.verify(hello_bytes(host, client, h->name, *nonce, h->ts, proof, h->resume), *sig))
    return HelloError::BadSignature;
  std::uint64_t diff = h->ts > now_ms ? h->ts - now_ms : now_ms - h->ts;
  if (diff > kHelloWindowMs) return HelloError::Stale;
  return CheckedHello{h->name, client, *nonce, proof, h->resume};
}

std::optional<Reply> check_reply(const identity::DeviceId& host, const identity::DeviceId& client,
                                 const Nonce& nonce, const Signal& signal) {
  if (const Welcome* w = signal.as<Welcome>()) {
    auto sig = util::unhex_n<64>(w->sig);
    if (!sig || w->v != 1) return std::nullopt;
    auto id = identity::DeviceId::parse(w->id);
    if (!id || *id != host) return std::nullopt;
    auto n = util::unhex_n<16>(w->nonce);
    if (!n || *n != nonce) return std::nullopt;
    if (w->name.size() > kMaxNameBytes) return std::nullopt;
    if (!host.verify(reply_bytes(ReplyKind::Welcome, host, client, nonce, w->name), *sig)) return std::nullopt;
    return Reply{Reply::Kind::Welcome, w->name};
  }
  if (const Reject* r = signal.as<Reject>()) {
    auto sig = util::unhex_n<64>(r->sig);
    if (!sig) return std::nullopt;
    auto n = util::unhex_n<16>(r->nonce);
    if (!n || *n != nonce) return std::nullopt;
    if (r->reason.size() > kMaxNameBytes) return std::nullopt;
    if (!host.verify(reply_bytes(ReplyKind::Reject, host, client, nonce, r->reason), *sig)) return std::nullopt;
    return Reply{Reply::Kind::Reject, r->reason};
  }
  return std::nullopt;
}

std::optional<std::pair<std::uint64_t, std::vector<std::string>>> check_cands(ByteView key,
                                                                              std::uint8_t peer_role,
                                                                              const Signal& signal) {
  const Cands* c = signal.as<Cands>();
  if (!c) return std::nullopt;
  auto mac = util::unhex_n<32>(c->mac);
  if (!mac) return std::nullopt;
  if (c->list.size() > kMaxCands) return std::nullopt;
  auto want = cands_mac(key, peer_role, c->round, c->list);
  if (!util::ct_eq(want, *mac)) return std::nullopt;
  return std::make_pair(c->round, c->list);
}

std::string clean_name(std::string_view name) {
  std::u32string chars;
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = base::decodeUtf8(name, i).value_or(U'\uFFFD');
    if (!is_removed(c)) chars.push_back(c);
  }
  trim_white(chars);
  if (chars.size() > 32) chars.resize(32);
  trim_white(chars);
  std::string out;
  for (char32_t c : chars) encode(out, c);
  return out;
}

std::string clip_name(std::string_view name) {
  if (name.size() <= kMaxNameBytes) return std::string(name);
  std::size_t n = kMaxNameBytes;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

}  // namespace derurid::wire
