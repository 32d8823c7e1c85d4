#pragma once
// Device identities: an Ed25519 key pair from a 32-byte seed, the device id (its public
// key) with its text forms and room id, the host's service authorization value and the
// device's self-signed certificate (252 bytes of DER written here), and the reader that
// takes a peer's key out of such a certificate.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "link/src/lib.h"
#include "link/src/util.h"

namespace derurid::identity {

// The 32 bytes of an Ed25519 public key.
struct DeviceId {
  std::array<std::uint8_t, 32> bytes{};

  // Surrounding white space ignored; then exactly 64 hex digits of either case.
  // Fails with Invalid "a device id is 64 hex digits".
  static Result<DeviceId> parse(std::string_view text);

  std::string to_hex() const;        // 64 lower-case digits
  std::string short_id() const;      // 8 lower-case digits of the first 4 bytes
  std::string log_form() const;      // "DeviceId(" + short + "…)"
  std::string room() const;          // 32 lower-case digits, see labels::kRoomId
  // Ed25519 verification of `signature` over `message` under this id. Any failure: false.
  bool verify(ByteView message, ByteView signature) const;

  bool operator==(const DeviceId&) const = default;
};

// A certificate and its PKCS#8 private key, both DER. The key holds the seed: it wipes itself.
struct CertifiedKey {
  Bytes certificate;
  SecretBytes private_key;
};

// The device's own identity. Not copyable; the seed and secret key are wiped when dropped.
class Identity {
 public:
  // Fails with Invalid "an identity secret is 32 bytes" for any other length.
  static Result<Identity> from_secret(ByteView secret);
  static Identity generate();

  Identity(Identity&&) noexcept;
  Identity& operator=(Identity&&) noexcept;
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  ~Identity();

  const DeviceId& id() const { return id_; }
  std::array<std::uint8_t, 64> sign(ByteView message) const;
  // A fresh self-signed certificate (new serial, new signature) with its private key.
  CertifiedKey certificate() const;
  // "VuzOrud <id>.<t>.<signature>" for a time stamp in whole seconds since 1970.
  std::string host_auth(std::uint64_t t) const;

 private:
  Identity() = default;
  std::array<std::uint8_t, 32> seed_{};
  std::array<std::uint8_t, 64> sk_{};  // libsodium form: seed followed by public key
  DeviceId id_;
};

// One DER element: tag, length (short form below 128, else 0x80+k and k big-endian bytes), content.
Bytes der(std::uint8_t tag, ByteView content);

// The Ed25519 public key of a certificate of the accepted shape, or nothing.
std::optional<std::array<std::uint8_t, 32>> cert_public_key(ByteView certificate);

}  // namespace derurid::identity

template <>
struct std::hash<derurid::identity::DeviceId> {
  std::size_t operator()(const derurid::identity::DeviceId& d) const noexcept {
    std::size_t h = 0;
    for (auto b : d.bytes) h = h * 1099511628211ULL ^ b;
    return h;
  }
};

namespace derurid {

// What the exported interface's identity generation returns: the secret seed and the
// 64-digit device id. The caller owns the secret.
struct GeneratedIdentity {
  SecretBytes secret;
  std::string device_id;
};

GeneratedIdentity generate_identity();
// The 64-digit device id of a 32-byte secret; Invalid "an identity secret is 32 bytes" otherwise.
Result<std::string> device_id(ByteView secret);

}  // namespace derurid
