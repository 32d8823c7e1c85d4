#include "link/src/tls.h"

#include <gnutls/gnutls.h>

namespace derurid::tls {

namespace {

// TLS 1.3 only; suites and groups in the order of preference; Ed25519 signatures only.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "%DISABLE_TLS13_COMPAT_MODE";

Error tls_error(int err) { return Error::invalid(std::string("TLS setup: ") + gnutls_strerror(err)); }

Result<quic::CryptoConfig> crypto(const identity::Identity& me, std::optional<identity::DeviceId> expected) {
  auto ck = me.certificate();
  gnutls_certificate_credentials_t raw = nullptr;
  if (int err = gnutls_certificate_allocate_credentials(&raw); err < 0) return tls_error(err);
  std::shared_ptr<gnutls_certificate_credentials_st> creds(raw, gnutls_certificate_free_credentials);
  gnutls_datum_t cert{ck.certificate.data(), static_cast<unsigned>(ck.certificate.size())};
  gnutls_datum_t key{const_cast<unsigned char*>(ck.private_key.data()), static_cast<unsigned>(ck.private_key.size())};
  if (int err = gnutls_certificate_set_x509_key_mem2(raw, &cert, &key, GNUTLS_X509_FMT_DER, nullptr, 0); err < 0)
    return tls_error(err);
  quic::CryptoConfig cfg;
  cfg.credentials = std::move(creds);
  cfg.priority = kPriority;
  cfg.alpn = std::string(kAlpn);
  cfg.verifier = std::make_shared<const DeviceVerifier>(expected);
  return cfg;
}

}  // namespace

std::optional<std::string> DeviceVerifier::check(ByteView end_entity_der) const {
  auto key = identity::cert_public_key(end_entity_der);
  if (!key) return std::string(kBadEncoding);
  if (!expected_ || !util::ct_eq(*key, expected_->bytes)) return std::string(kUnexpectedDevice);
  return std::nullopt;
}

std::string DeviceVerifier::debug() const {
  return "DeviceVerifier { expected: " + (expected_ ? "Some(" + expected_->log_form() + ")" : std::string("None")) +
         " }";
}

std::shared_ptr<const quic::TransportSettings> transport(std::uint32_t bidi, std::uint32_t uni) {
  auto t = std::make_shared<quic::TransportSettings>();
  t->max_bidi_streams = bidi;
  t->max_uni_streams = uni;
  return t;
}

quic::EndpointConfig endpoint_config() { return quic::EndpointConfig{}; }

Result<std::shared_ptr<const quic::ClientConfig>> client_config(const identity::Identity& me,
                                                                const identity::DeviceId& host) {
  auto c = crypto(me, host);
  if (!c) return c.error();
  auto cfg = std::make_shared<quic::ClientConfig>();
  cfg->crypto = std::move(c).value();
  cfg->transport = transport(0, 64);
  return std::shared_ptr<const quic::ClientConfig>(std::move(cfg));
}

Result<std::shared_ptr<const quic::ServerConfig>> server_config(const identity::Identity& me,
                                                                std::optional<identity::DeviceId> expected) {
  auto c = crypto(me, expected);
  if (!c) return c.error();
  auto cfg = std::make_shared<quic::ServerConfig>();
  cfg->crypto = std::move(c).value();
  cfg->transport = transport(1, 0);
  cfg->migration = false;
  return std::shared_ptr<const quic::ServerConfig>(std::move(cfg));
}

std::optional<identity::DeviceId> peer_device_id(const quic::Connection& conn) {
  auto certs = conn.peer_certificates();
  if (certs.empty()) return std::nullopt;
  auto key = identity::cert_public_key(certs.front());
  if (!key) return std::nullopt;
  return identity::DeviceId{*key};
}

}  // namespace derurid::tls
