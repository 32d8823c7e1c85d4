// The service socket over wss:// against the real service serving certificates of a test
// authority made here: the library checks the service's certificate (authority, dates and
// name) and refuses every failure with its reason.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>

#include "link/src/identity.h"
#include "link/src/signal.h"
#include "link/src/signal_trust.h"
#include "tests/service/Run.h"
#include "tests/service/ServiceProcess.h"
#include "tests/support/TempDir.h"

namespace {

using namespace derurid;
using identity::Identity;
using vztest::ServiceProcess;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

constexpr long kDay = 24 * 3600;

Key newKey() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// A certificate for `key`, valid from `from` to `to` seconds from now, signed by `issuer`
// (itself when absent). An authority gets CA:TRUE; a server gets `names` as its alternative names.
Cert makeCert(EVP_PKEY* key, const std::string& cn, long from, long to, const X509* issuer, EVP_PKEY* issuerKey,
              const std::string& names = {}) {
  static long serial = 1;
  Cert x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), to);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? const_cast<X509*>(issuer) : x.get(), x.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    ASSERT_NE(e, nullptr) << value;
    X509_add_ext(x.get(), e, -1);
    X509_EXTENSION_free(e);
  };
  if (names.empty()) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "CA:FALSE");
    add(NID_ext_key_usage, "serverAuth");
    add(NID_subject_alt_name, names);
  }
  X509_sign(x.get(), issuerKey ? issuerKey : key, EVP_sha256());
  return x;
}

std::string pem(const X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

void writeFiles(const std::filesystem::path& dir, const X509* cert, EVP_PKEY* key) {
  FILE* c = std::fopen((dir / "cert.pem").c_str(), "w");
  PEM_write_X509(c, cert);
  std::fclose(c);
  FILE* k = std::fopen((dir / "key.pem").c_str(), "w");
  PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(k);
}

using Opened = std::variant<signal::Socket, signal::ConnectError>;

rt::Task<std::optional<Opened>> connectTask(boost::urls::url u, std::string auth) {
  auto r = co_await signal::connect(std::move(u), std::move(auth));
  co_return std::move(r);
}

// The library trusts only the test authority while the test runs.
struct TestRoots {
  explicit TestRoots(std::string pem) { signal::trust_only_for_tests(std::move(pem)); }
  ~TestRoots() { signal::trust_only_for_tests(std::nullopt); }
};

}  // namespace

TEST(ServiceTrust, TheServiceCertificateIsCheckedForAuthorityDatesAndName) {
  const Key caKey = newKey(), otherCaKey = newKey(), serverKey = newKey();
  const Cert ca = makeCert(caKey.get(), "vuzorud test authority", -kDay, 30 * kDay, nullptr, nullptr);
  const Cert otherCa = makeCert(otherCaKey.get(), "another authority", -kDay, 30 * kDay, nullptr, nullptr);
  const TestRoots roots(pem(ca.get()));

  const std::string ours = "DNS:localhost,IP:127.0.0.1";
  const struct {
    const char* what;
    Cert cert;
    std::string host;
    std::string refusal;  // empty: the socket opens
  } cases[] = {
      {"good, by name", makeCert(serverKey.get(), "localhost", -60, kDay, ca.get(), caKey.get(), ours), "localhost",
       ""},
      {"good, by address", makeCert(serverKey.get(), "localhost", -60, kDay, ca.get(), caKey.get(), ours),
       "127.0.0.1", ""},
      {"another name", makeCert(serverKey.get(), "elsewhere", -60, kDay, ca.get(), caKey.get(), "DNS:elsewhere.example"),
       "localhost", "hostname mismatch"},
      {"another address", makeCert(serverKey.get(), "localhost", -60, kDay, ca.get(), caKey.get(), "DNS:localhost"),
       "127.0.0.1", "IP address mismatch"},
      {"expired", makeCert(serverKey.get(), "localhost", -2 * kDay, -kDay, ca.get(), caKey.get(), ours), "localhost",
       "certificate has expired"},
      {"unknown authority", makeCert(serverKey.get(), "localhost", -60, kDay, otherCa.get(), otherCaKey.get(), ours),
       "localhost", "unable to get local issuer certificate"},
      {"self-signed", makeCert(serverKey.get(), "localhost", -60, kDay, nullptr, nullptr, ours), "localhost",
       "self-signed certificate"},
  };
  const Identity host = Identity::generate();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vztest::TempDir dir;
    writeFiles(dir.path(), c.cert.get(), serverKey.get());
    ServiceProcess svc({"--cert", (dir.path() / "cert.pem").string(), "--key", (dir.path() / "key.pem").string()});
    const auto service = signal::check_service_url("https://" + c.host + ":" + std::to_string(svc.port())).value();
    auto opened = *vztest::run(connectTask(signal::socket_url(service, host.id().room(), false),
                                           host.host_auth(vztest::now_s())));
    if (c.refusal.empty()) {
      EXPECT_TRUE(std::holds_alternative<signal::Socket>(opened)) << signal::debug(std::get<signal::ConnectError>(opened));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<signal::ConnectError>(opened));
    const auto* refused = std::get_if<signal::Unreachable>(&std::get<signal::ConnectError>(opened));
    ASSERT_TRUE(refused) << signal::debug(std::get<signal::ConnectError>(opened));
    EXPECT_EQ(refused->message.rfind("TLS with " + c.host + ": ", 0), 0u) << refused->message;
    EXPECT_NE(refused->message.find(c.refusal), std::string::npos) << refused->message;
    EXPECT_EQ(svc.log().find("host online"), std::string::npos);
  }
}
