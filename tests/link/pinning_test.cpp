// Pinned identities where a peer bends the rules: the expected device's certificate signed
// for with another key, chains of several certificates, and an expired certificate under
// another name. Only the key inside the first certificate, proven by the handshake, counts.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <ctime>

#include "tests/link/quic_pair.h"

using namespace derurid;
using test::Pair;
using test::run;

namespace {

using Creds = std::shared_ptr<gnutls_certificate_credentials_st>;

struct PrivateKey {
  explicit PrivateKey(const identity::Identity& id) {
    auto der = id.certificate().private_key;
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    gnutls_x509_privkey_init(&key);
    EXPECT_EQ(gnutls_x509_privkey_import2(key, &d, GNUTLS_X509_FMT_DER, nullptr, 0), 0);
  }
  ~PrivateKey() { gnutls_x509_privkey_deinit(key); }
  gnutls_x509_privkey_t key = nullptr;
};

// Credentials presenting `chain` (DER, end entity first) with `signer`'s key, whether the two
// belong together or not.
Creds credentials(const std::vector<Bytes>& chain, const identity::Identity& signer) {
  gnutls_certificate_credentials_t raw = nullptr;
  gnutls_certificate_allocate_credentials(&raw);
  Creds creds(raw, gnutls_certificate_free_credentials);
  gnutls_certificate_set_flags(raw, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  std::vector<gnutls_x509_crt_t> crts;
  for (const auto& der : chain) {
    gnutls_x509_crt_t crt;
    gnutls_x509_crt_init(&crt);
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    EXPECT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER), 0);
    crts.push_back(crt);
  }
  PrivateKey key(signer);
  EXPECT_EQ(gnutls_certificate_set_x509_key(raw, crts.data(), static_cast<unsigned>(crts.size()), key.key), 0);
  for (auto crt : crts) gnutls_x509_crt_deinit(crt);
  return creds;
}

// `id`'s key in a certificate that expired yesterday, for a name nobody connects to.
Bytes expiredCertificate(const identity::Identity& id) {
  PrivateKey key(id);
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  const std::time_t now = std::time(nullptr);
  const unsigned char serial[] = {7};
  gnutls_x509_crt_set_version(crt, 3);
  gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  gnutls_x509_crt_set_activation_time(crt, now - 2 * 86400);
  gnutls_x509_crt_set_expiration_time(crt, now - 86400);
  gnutls_x509_crt_set_dn(crt, "CN=elsewhere.example", nullptr);
  gnutls_x509_crt_set_key(crt, key.key);
  EXPECT_EQ(gnutls_x509_crt_sign2(crt, crt, key.key, GNUTLS_DIG_SHA512, 0), 0);
  gnutls_datum_t out{};
  EXPECT_EQ(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out), 0);
  Bytes der(out.data, out.data + out.size);
  gnutls_free(out.data);
  gnutls_x509_crt_deinit(crt);
  return der;
}

// A handshake where the host presents `host` and the client `client` (their own when absent),
// each side pinned to the other's real device.
std::pair<std::optional<quic::ConnEnd>, std::optional<quic::ConnEnd>> handshake(Pair& p, Creds host, Creds client) {
  auto ccfg = std::make_shared<quic::ClientConfig>(*tls::client_config(p.client_id, p.host_id.id()).value());
  if (client) ccfg->crypto.credentials = client;
  auto cc = p.client->connect(p.hs->local_addr(), ccfg, "vuzorud").value();
  auto in = run(p.host->accept());
  EXPECT_TRUE(in);
  auto scfg = std::make_shared<quic::ServerConfig>(*tls::server_config(p.host_id, p.client_id.id()).value());
  if (host) scfg->crypto.credentials = host;
  auto hc = in->accept(scfg).value();
  auto hend = run(hc.established());
  auto cend = run(cc.established());
  return {hend, cend};
}

}  // namespace

TEST(Pinning, TheFirstCertificatesKeyProvenByTheHandshakeIsAllThatCounts) {
  Pair p;
  const auto stranger = identity::Identity::generate();
  const Bytes hostCert = p.host_id.certificate().certificate;
  const Bytes clientCert = p.client_id.certificate().certificate;
  const Bytes strangerCert = stranger.certificate().certificate;

  struct Case {
    const char* what;
    bool hostPresents;  // else the client presents
    std::vector<Bytes> chain;
    const identity::Identity* signer;
    bool accepted;
  };
  const Case cases[] = {
      {"the host's certificate, signed for by another key", true, {hostCert}, &stranger, false},
      {"the client's certificate, signed for by another key", false, {clientCert}, &stranger, false},
      {"the host's certificate before another device's", true, {hostCert, strangerCert}, &p.host_id, true},
      {"the client's certificate before another device's", false, {clientCert, strangerCert}, &p.client_id, true},
      {"another device's certificate before the host's", true, {strangerCert, hostCert}, &stranger, false},
      {"the host's key in an expired certificate for another name", true, {expiredCertificate(p.host_id)},
       &p.host_id, true},
      {"the client's key in an expired certificate", false, {expiredCertificate(p.client_id)}, &p.client_id, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto creds = credentials(c.chain, *c.signer);
    auto [hend, cend] = handshake(p, c.hostPresents ? creds : nullptr, c.hostPresents ? nullptr : creds);
    if (c.accepted) {
      EXPECT_EQ(hend, std::nullopt) << hend->text();
      EXPECT_EQ(cend, std::nullopt) << cend->text();
      continue;
    }
    // The side that checks refuses; the presenter learns it from an alert.
    auto& checker = c.hostPresents ? cend : hend;
    ASSERT_TRUE(checker && hend && cend);
    EXPECT_EQ(checker->kind, quic::ConnEnd::Kind::LocalTransport) << checker->text();
    if (c.chain.front() == strangerCert) {
      EXPECT_NE(checker->text().find("unexpected device id"), std::string::npos) << checker->text();
    } else {
      // The handshake signature does not verify with the certificate's key: TLS alert decrypt_error.
      EXPECT_EQ(checker->code, 0x100u + GNUTLS_A_DECRYPT_ERROR) << checker->text();
    }
  }
}
