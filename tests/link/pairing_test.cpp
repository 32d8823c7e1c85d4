// Pairing links, pair codes and proofs.
#include <gtest/gtest.h>

#include "link/src/pairing.h"

namespace {

using namespace derurid;
using pairing::PairLink;

const std::string kHost = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kSecret = "0123456789abcdef0123456789abcdef";
const std::string kSvc = "https%3A%2F%2Frv.example.org%2Fbase";

std::string link(const std::string& query) { return "vuzorud://pair?" + query; }
std::string good(const std::string& extra = "") {
  return link("v=1&host=" + kHost + "&secret=" + kSecret + "&svc=" + kSvc + extra);
}

std::string error_text(const Result<PairLink>& r) {
  EXPECT_FALSE(r.ok());
  return r.ok() ? "" : r.error().description();
}

TEST(Pairing, LinkRoundTripsAndEncodesPerRfc3986) {
  PairLink l;
  l.host_id = identity::DeviceId::parse(kHost).value();
  l.service_url = "https://rv.example.org:8443/a_b";
  l.host_name = "Büro & Co";
  for (int i = 0; i < 16; ++i) l.secret[i] = static_cast<std::uint8_t>(i * 17);
  std::string text = l.to_link();
  EXPECT_EQ(text, "vuzorud://pair?v=1&host=" + kHost + "&secret=00112233445566778899aabbccddeeff" +
                      "&svc=https%3A%2F%2Frv.example.org%3A8443%2Fa_b&name=B%C3%BCro%20%26%20Co");
  auto back = PairLink::parse(text);
  ASSERT_TRUE(back.ok()) << back.error().description();
  EXPECT_EQ(back->host_id, l.host_id);
  EXPECT_EQ(back->secret, l.secret);
  EXPECT_EQ(back->service_url, l.service_url);
  EXPECT_EQ(back->host_name, "Büro & Co");
}

TEST(Pairing, ReaderAcceptsWhatTheUrlRulesAllow) {
  const char* accepted[] = {
      "  VUZORUD://pair?v=1&host=HOST&secret=SECRET&svc=SVC  ",   // scheme in any case, blanks around
      "vuzorud://pair/ignored/path?svc=SVC&secret=SECRET&x=1&host=HOST&v=1#frag",
      "vuzorud://pair?v=1&host=%20HOST%20&secret=SECRET&svc=SVC",  // id trimmed after decoding
      "vuzorud://pair?v=1&host=%C2%A0HOST%E3%80%80&secret=SECRET&svc=SVC",  // Unicode blanks too
      "vuzorud://pair?v=1&host=HOST&secret=UPPER&svc=SVC&name=a+b",
  };
  for (std::string t : accepted) {
    auto rep = [&](const std::string& from, const std::string& to) {
      for (auto p = t.find(from); p != std::string::npos; p = t.find(from)) t.replace(p, from.size(), to);
    };
    rep("UPPER", "0123456789ABCDEF0123456789ABCDEF");
    rep("HOST", kHost);
    rep("SECRET", kSecret);
    rep("SVC", kSvc);
    auto r = PairLink::parse(t);
    EXPECT_TRUE(r.ok()) << t << ": " << (r.ok() ? "" : r.error().description());
  }
  auto named = PairLink::parse(good("&name=a+b%e9"));
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->host_name, "a b\ufffd");
  EXPECT_EQ(PairLink::parse(good())->host_name, "");
}

TEST(Pairing, ReaderRefusalsNameTheirReason) {
  const std::string prefix = "invalid: not a Kuv Plim pairing link: ";
  struct Case {
    std::string text, error;
  } cases[] = {
      {"not a link at all", prefix + "unreadable"},
      {"kuvplim://pair?v=1", prefix + "expected vuzorud://pair"},
      {"vuzorud://PAIR?v=1", prefix + "expected vuzorud://pair"},
      {"vuzorud:pair?v=1", prefix + "expected vuzorud://pair"},
      {good("&v=1"), prefix + "a repeated field"},
      {link("v=2&host=" + kHost + "&svc=" + kSvc), prefix + "unsupported version"},  // version before secret
      {link("v=01&host=" + kHost + "&secret=" + kSecret + "&svc=" + kSvc), prefix + "unsupported version"},
      {link("host=" + kHost + "&secret=" + kSecret + "&svc=" + kSvc), prefix + "unsupported version"},
      {link("v=1&secret=" + kSecret + "&svc=" + kSvc), prefix + "no host"},
      {link("v=1&host=" + kHost.substr(1) + "&secret=" + kSecret + "&svc=" + kSvc), "invalid: a device id is 64 hex digits"},
      {link("v=1&host=" + kHost + "&svc=" + kSvc), prefix + "no secret"},
      {link("v=1&host=" + kHost + "&secret=" + kSecret.substr(1) + "&svc=" + kSvc), prefix + "the secret is 32 hex digits"},
      {link("v=1&host=" + kHost + "&secret=" + kSecret + "0&svc=" + kSvc), prefix + "the secret is 32 hex digits"},
      {link("v=1&host=" + kHost + "&secret=%20" + kSecret + "&svc=" + kSvc), prefix + "the secret is 32 hex digits"},
      {link("v=1&host=" + kHost + "&secret=" + kSecret), prefix + "no service URL"},
      {link("v=1&host=" + kHost + "&secret=" + kSecret + "&svc=http%3A%2F%2F192.168.1.2"),
       "invalid: the service URL must be https:// (http:// only to this computer): http://192.168.1.2"},
      // Decoded bytes that are not UTF-8 become U+FFFD, one for each ill-formed part.
      {link("v=1&host=" + kHost + "&secret=" + kSecret + "&svc=https%3A%2F%2Fa.example%2F%FF%E2%82x"),
       "invalid: the service URL is not a URL: https://a.example/\ufffd\ufffdx"},
  };
  for (auto& c : cases) EXPECT_EQ(error_text(PairLink::parse(c.text)), c.error) << c.text;
}

TEST(Pairing, CodeAndProofDependOnBothIdsInOrder) {
  auto a = identity::Identity::generate(), b = identity::Identity::generate();
  std::string ab = pairing::pair_code(a.id(), b.id()), ba = pairing::pair_code(b.id(), a.id());
  for (auto& c : {ab, ba}) {
    EXPECT_EQ(c.size(), 6u);
    EXPECT_EQ(c.find_first_not_of("0123456789"), std::string::npos);
  }
  EXPECT_NE(ab, ba);  // equal by chance once in a million

  pairing::Secret s{};
  s[0] = 1;
  EXPECT_EQ(pairing::proof(s, a.id(), b.id()), pairing::proof(s, a.id(), b.id()));
  EXPECT_NE(pairing::proof(s, a.id(), b.id()), pairing::proof(s, b.id(), a.id()));
  pairing::Secret t = s;
  t[15] = 1;
  EXPECT_NE(pairing::proof(s, a.id(), b.id()), pairing::proof(t, a.id(), b.id()));

  auto code = derurid::pair_code(" " + a.id().to_hex() + "\n", b.id().to_hex());
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, ab);
  auto bad = derurid::pair_code(a.id().to_hex().substr(1), "nonsense");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().description(), "invalid: a device id is 64 hex digits");
}

}  // namespace
