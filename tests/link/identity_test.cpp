#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "link/src/identity.h"
#include "link/src/labels.h"

using namespace derurid;
using namespace derurid::identity;

namespace {

Identity fixed_identity(std::uint8_t fill = 7) { return Identity::from_secret(Bytes(32, fill)).value(); }

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/derurid-id-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string write(const std::string& name, ByteView data) const {
    auto p = (path / name).string();
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    return p;
  }
};

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

}  // namespace

TEST(Identity, SecretLengthAndDeviceIdForms) {
  EXPECT_EQ(Identity::from_secret(Bytes(31, 0)).error(), Error::invalid("an identity secret is 32 bytes"));
  EXPECT_EQ(device_id(Bytes(33, 0)).error(), Error::invalid("an identity secret is 32 bytes"));

  auto gen = generate_identity();
  ASSERT_EQ(gen.secret.size(), 32u);
  EXPECT_EQ(device_id(gen.secret.view()).value(), gen.device_id);

  auto id = fixed_identity().id();
  EXPECT_EQ(id.to_hex().size(), 64u);
  EXPECT_EQ(id.short_id(), id.to_hex().substr(0, 8));
  EXPECT_EQ(id.log_form(), "DeviceId(" + id.short_id() + "\u2026)");
  EXPECT_EQ(id.room().size(), 32u);
  EXPECT_EQ(id.room(), fixed_identity().id().room());

  std::string upper = id.to_hex();
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(DeviceId::parse("  " + upper + "\n").value(), id);
  EXPECT_EQ(DeviceId::parse("\u00a0\u2003" + upper + "\u3000\u0085").value(), id);  // Unicode white space
  for (auto bad : {id.to_hex().substr(1), id.to_hex() + "0", "g" + id.to_hex().substr(1)})
    EXPECT_EQ(DeviceId::parse(bad).error(), Error::invalid("a device id is 64 hex digits")) << bad;
}

TEST(Identity, SignAndVerify) {
  auto me = fixed_identity();
  auto sig = me.sign(as_bytes("hello"));
  EXPECT_TRUE(me.id().verify(as_bytes("hello"), sig));
  EXPECT_FALSE(me.id().verify(as_bytes("hellO"), sig));
  EXPECT_FALSE(me.id().verify(as_bytes("hello"), ByteView(sig).first(63)));
  EXPECT_FALSE(fixed_identity(8).id().verify(as_bytes("hello"), sig));
}

TEST(Identity, DerLengths) {
  EXPECT_EQ(der(0x04, Bytes(127)).size(), 129u);
  EXPECT_EQ(der(0x04, Bytes(127))[1], 0x7F);
  auto d128 = der(0x04, Bytes(128));
  EXPECT_EQ(Bytes(d128.begin(), d128.begin() + 3), (Bytes{0x04, 0x81, 0x80}));
  auto d256 = der(0x04, Bytes(256));
  EXPECT_EQ(Bytes(d256.begin(), d256.begin() + 4), (Bytes{0x04, 0x82, 0x01, 0x00}));
}

TEST(Identity, CertificateLayout) {
  auto me = fixed_identity();
  auto a = me.certificate(), b = me.certificate();
  ASSERT_EQ(a.certificate.size(), 252u);
  EXPECT_TRUE(std::equal(me.id().bytes.begin(), me.id().bytes.end(), a.certificate.begin() + 122));
  EXPECT_EQ(cert_public_key(a.certificate), me.id().bytes);
  for (std::size_t i = 0; i < 252; ++i) {
    bool may_differ = (i >= 13 && i <= 28) || i >= 188;
    if (!may_differ) {
      EXPECT_EQ(a.certificate[i], b.certificate[i]) << "offset " << i;
    }
  }
  EXPECT_NE(Bytes(a.certificate.begin() + 13, a.certificate.begin() + 29),
            Bytes(b.certificate.begin() + 13, b.certificate.begin() + 29));
  for (int i = 0; i < 64; ++i) {
    auto c = me.certificate().certificate;
    EXPECT_EQ(c[13] & 0x81, 0x01) << "serial's first byte is odd and at most 0x7F";
  }
  ASSERT_EQ(a.private_key.size(), 48u);
  EXPECT_TRUE(std::equal(a.private_key.data() + 16, a.private_key.data() + 48, Bytes(32, 7).begin()));
}

TEST(Identity, CertificateReaderRefusesOtherShapes) {
  auto cert = fixed_identity().certificate().certificate;
  Bytes longer = cert;
  longer.push_back(0);
  Bytes shorter(cert.begin(), cert.end() - 1);
  Bytes ecdsa = cert;
  ecdsa[110 + 8] = 0x71;  // a different algorithm OID inside the SubjectPublicKeyInfo
  EXPECT_FALSE(cert_public_key(longer));
  EXPECT_FALSE(cert_public_key(shorter));
  EXPECT_FALSE(cert_public_key(ecdsa));
  EXPECT_FALSE(cert_public_key(Bytes{}));
  EXPECT_FALSE(cert_public_key(Bytes{0x30, 0x85, 0, 0, 0, 0, 1}));

  // The same shape without the version element is accepted.
  Bytes tbs_content(cert.begin() + 6 + 5, cert.begin() + 178);
  Bytes alt = der(0x30, [&] {
    Bytes c = der(0x30, tbs_content);
    c.insert(c.end(), cert.begin() + 178, cert.end());
    return c;
  }());
  EXPECT_EQ(cert_public_key(alt), fixed_identity().id().bytes);
}

TEST(Identity, HostAuthorizationFields) {
  auto me = fixed_identity();
  auto v = me.host_auth(0);
  ASSERT_EQ(v.rfind("VuzOrud ", 0), 0u);
  auto body = v.substr(8);
  auto d1 = body.find('.'), d2 = body.find('.', d1 + 1);
  EXPECT_EQ(d1, 64u);
  EXPECT_EQ(body.substr(d1 + 1, d2 - d1 - 1), "0");
  EXPECT_EQ(body.size() - d2 - 1, 128u);
  std::string msg = std::string(labels::kHostAuth) + me.id().room() + "0";
  EXPECT_TRUE(me.id().verify(as_bytes(msg), util::unhex(body.substr(d2 + 1)).value()));
}

// An independent implementation reads the certificate and checks both signatures.
TEST(Identity, OpensslAcceptsCertificateAndSignatures) {
  if (sh("command -v openssl") != 0) GTEST_SKIP() << "openssl is not installed";
  TempDir dir;
  auto me = fixed_identity();
  auto cert = me.certificate().certificate;
  auto der_path = dir.write("c.der", cert);
  ASSERT_EQ(sh("openssl x509 -inform DER -in " + der_path + " -noout -text"), 0);
  auto pub = (dir.path / "pub.pem").string();
  ASSERT_EQ(sh("openssl x509 -inform DER -in " + der_path + " -noout -pubkey -out " + pub), 0);

  auto tbs = dir.write("tbs", ByteView(cert).subspan(3, 175));
  auto sig = dir.write("sig", ByteView(cert).subspan(188, 64));
  const std::string verify = "openssl pkeyutl -verify -rawin -pubin -inkey " + pub;
  EXPECT_EQ(sh(verify + " -in " + tbs + " -sigfile " + sig), 0);

  // The service authorization signature over label + room + time stamp.
  auto v = me.host_auth(1700000000);
  auto msg = dir.write("msg", as_bytes(std::string(labels::kHostAuth) + me.id().room() + "1700000000"));
  auto asig = dir.write("asig", util::unhex(v.substr(v.size() - 128)).value());
  EXPECT_EQ(sh(verify + " -in " + msg + " -sigfile " + asig), 0);
  auto bad = dir.write("bad", as_bytes(std::string(labels::kHostAuth) + me.id().room() + "1700000001"));
  EXPECT_NE(sh(verify + " -in " + bad + " -sigfile " + asig), 0);
}
