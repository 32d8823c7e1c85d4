#include "link/src/identity.h"

#include <sodium.h>

#include <algorithm>

#include "link/src/labels.h"

namespace derurid::identity {

namespace {

constexpr std::uint8_t kEd25519Oid[] = {0x2B, 0x65, 0x70};
constexpr std::uint8_t kSpkiPrefix[] = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65,
                                        0x70, 0x03, 0x21, 0x00};
constexpr std::uint8_t kPkcs8Prefix[] = {0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                         0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::string_view kCertName = "vuzorud";

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) append(out, p);
  return out;
}

// One DER element read from the front of `in`: tag and content. Absent when the header
// is malformed or the content runs past the end.
struct Element {
  std::uint8_t tag;
  ByteView content;
  ByteView rest;  // what follows the element
};

std::optional<Element> read_element(ByteView in) {
  if (in.size() < 2) return std::nullopt;
  std::uint8_t tag = in[0];
  std::size_t len = in[1], pos = 2;
  if (len & 0x80) {
    std::size_t k = len & 0x7F;
    if (k < 1 || k > 4 || in.size() < 2 + k) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < k; ++i) len = len << 8 | in[2 + i];
    pos = 2 + k;
  }
  if (len > in.size() - pos) return std::nullopt;
  return Element{tag, in.subspan(pos, len), in.subspan(pos + len)};
}

}  // namespace

Result<DeviceId> DeviceId::parse(std::string_view text) {
  auto bytes = util::unhex_n<32>(util::trim_space(text));
  if (!bytes) return Error::invalid("a device id is 64 hex digits");
  return DeviceId{*bytes};
}

std::string DeviceId::to_hex() const { return util::hex(bytes); }
std::string DeviceId::short_id() const { return util::hex(ByteView(bytes).first(4)); }
std::string DeviceId::log_form() const { return "DeviceId(" + short_id() + "\u2026)"; }

std::string DeviceId::room() const {
  auto digest = util::sha256({as_bytes(labels::kRoomId), bytes});
  return util::hex(ByteView(digest).first(16));
}

bool DeviceId::verify(ByteView message, ByteView signature) const {
  if (signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     bytes.data()) == 0;
}

Result<Identity> Identity::from_secret(ByteView secret) {
  if (secret.size() != 32) return Error::invalid("an identity secret is 32 bytes");
  Identity id;
  std::copy(secret.begin(), secret.end(), id.seed_.begin());
  crypto_sign_seed_keypair(id.id_.bytes.data(), id.sk_.data(), id.seed_.data());
  return id;
}

Identity Identity::generate() {
  auto seed = util::random<32>();
  auto id = from_secret(seed);
  util::wipe(seed);
  return std::move(id).value();
}

Identity::Identity(Identity&& o) noexcept : seed_(o.seed_), sk_(o.sk_), id_(o.id_) {
  util::wipe(o.seed_);
  util::wipe(o.sk_);
}

Identity& Identity::operator=(Identity&& o) noexcept {
  if (this != &o) {
    seed_ = o.seed_;
    sk_ = o.sk_;
    id_ = o.id_;
    util::wipe(o.seed_);
    util::wipe(o.sk_);
  }
  return *this;
}

Identity::~Identity() {
  util::wipe(seed_);
  util::wipe(sk_);
}

std::array<std::uint8_t, 64> Identity::sign(ByteView message) const {
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk_.data());
  return sig;
}

CertifiedKey Identity::certificate() const {
  auto serial = util::random<16>();
  serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7E) | 0x01);

  const Bytes alg = der(0x30, der(0x06, kEd25519Oid));
  const Bytes name = der(
      0x30, der(0x31, der(0x30, cat({der(0x06, std::array<std::uint8_t, 3>{0x55, 0x04, 0x03}),
                                     der(0x0C, as_bytes(kCertName))}))));
  const Bytes validity = der(0x30, cat({der(0x17, as_bytes("750101000000Z")),
                                        der(0x18, as_bytes("99991231235959Z"))}));
  Bytes spki(std::begin(kSpkiPrefix), std::end(kSpkiPrefix));
  append(spki, id_.bytes);
  const Bytes san = der(0x30, der(0x82, as_bytes(kCertName)));
  const Bytes ext = der(
      0xA3, der(0x30, der(0x30, cat({der(0x06, std::array<std::uint8_t, 3>{0x55, 0x1D, 0x11}),
                                     der(0x04, san)}))));
  const Bytes version = der(0xA0, der(0x02, std::array<std::uint8_t, 1>{0x02}));

  const Bytes tbs =
      der(0x30, cat({version, der(0x02, serial), alg, name, validity, name, spki, ext}));
  auto sig = sign(tbs);
  Bytes sig_bits{0x00};
  append(sig_bits, sig);

  CertifiedKey out;
  out.certificate = der(0x30, cat({tbs, alg, der(0x03, sig_bits)}));
  Bytes key(std::begin(kPkcs8Prefix), std::end(kPkcs8Prefix));
  append(key, seed_);
  out.private_key = SecretBytes(key);
  util::wipe(key);
  return out;
}

std::string Identity::host_auth(std::uint64_t t) const {
  const std::string stamp = std::to_string(t);
  const std::string room = id_.room();
  Bytes message = cat({as_bytes(labels::kHostAuth), as_bytes(room), as_bytes(stamp)});
  auto sig = sign(message);
  return "VuzOrud " + id_.to_hex() + "." + stamp + "." + util::hex(sig);
}

Bytes der(std::uint8_t tag, ByteView content) {
  Bytes out{tag};
  const std::uint64_t n = content.size();
  if (n < 128) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    int k = 0;
    for (std::uint64_t v = n; v; v >>= 8) ++k;
    out.push_back(static_cast<std::uint8_t>(0x80 + k));
    for (int i = k - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  append(out, content);
  return out;
}

std::optional<std::array<std::uint8_t, 32>> cert_public_key(ByteView certificate) {
  auto cert = read_element(certificate);
  if (!cert || cert->tag != 0x30 || !cert->rest.empty() || cert->content.empty())
    return std::nullopt;
  auto tbs = read_element(cert->content);
  if (!tbs || tbs->tag != 0x30 || tbs->content.empty()) return std::nullopt;

  ByteView in = tbs->content;
  auto next = [&](std::uint8_t tag) -> bool {
    auto e = read_element(in);
    if (!e || e->tag != tag) return false;
    in = e->rest;
    return true;
  };
  if (!in.empty() && in[0] == 0xA0 && !next(0xA0)) return std::nullopt;
  if (!next(0x02)) return std::nullopt;
  for (int i = 0; i < 4; ++i)
    if (!next(0x30)) return std::nullopt;
  if (in.size() < 44 || !std::equal(std::begin(kSpkiPrefix), std::end(kSpkiPrefix), in.begin()))
    return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::copy_n(in.begin() + 12, 32, key.begin());
  return key;
}

}  // namespace derurid::identity

namespace derurid {

GeneratedIdentity generate_identity() {
  auto seed = util::random<32>();
  auto id = identity::Identity::from_secret(seed);
  GeneratedIdentity out{SecretBytes(seed), id->id().to_hex()};
  util::wipe(seed);
  return out;
}

Result<std::string> device_id(ByteView secret) {
  auto id = identity::Identity::from_secret(secret);
  if (!id) return id.error();
  return id->id().to_hex();
}

}  // namespace derurid
