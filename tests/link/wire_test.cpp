// Signalling messages: signatures and their checks, MACs, readers of untrusted texts, names.
#include <gtest/gtest.h>

#include "link/src/labels.h"
#include "link/src/wire.h"

namespace {

using namespace derurid;
using namespace derurid::wire;
using identity::Identity;

constexpr std::uint64_t kNow = 1'700'000'000'000;

Nonce nonce_of(std::uint8_t b) {
  Nonce n;
  n.fill(b);
  return n;
}

struct Devices {
  Identity host = Identity::generate();
  Identity client = Identity::generate();
};

// A hello re-read from its JSON text, with one edit to the object applied first.
Signal reread(const Signal& s, const std::function<void(Json&)>& edit = {}) {
  Json v = s.to_value();
  if (edit) edit(v);
  auto back = Signal::from_value(*parse_json(dump_json(v)));
  EXPECT_TRUE(back);
  return *back;
}

HelloError error_of(const std::variant<CheckedHello, HelloError>& r) {
  EXPECT_TRUE(std::holds_alternative<HelloError>(r));
  return std::holds_alternative<HelloError>(r) ? std::get<HelloError>(r) : HelloError::Malformed;
}

TEST(Wire, HelloIsSignedOverEveryFieldAndCheckedInOrder) {
  Devices d;
  Proof proof;
  proof.fill(7);
  Signal h = hello(d.client, d.host.id(), "laptop", nonce_of(1), kNow, proof, true);
  EXPECT_EQ(dump_json(h.to_value()).substr(0, 7), R"({"id":")");
  std::string text = dump_json(h.to_value());
  std::vector<std::string> keys{"\"id\"", "\"k\"", "\"name\"", "\"nonce\"", "\"pair\"", "\"resume\"", "\"sig\"",
                                "\"ts\"", "\"v\""};
  std::size_t at = 0;
  for (auto& k : keys) {
    auto pos = text.find(k, at);
    ASSERT_NE(pos, std::string::npos) << k;
    at = pos;
  }

  auto ok = check_hello(d.host.id(), reread(h), kNow);
  ASSERT_TRUE(std::holds_alternative<CheckedHello>(ok));
  const auto& c = std::get<CheckedHello>(ok);
  EXPECT_EQ(c.id, d.client.id());
  EXPECT_EQ(c.name, "laptop");
  EXPECT_EQ(c.nonce, nonce_of(1));
  EXPECT_EQ(c.pair, proof);
  EXPECT_TRUE(c.resume);

  // Clock window: exactly 120,000 ms either way passes; a millisecond more is stale.
  EXPECT_TRUE(std::holds_alternative<CheckedHello>(check_hello(d.host.id(), h, kNow + 120'000)));
  EXPECT_TRUE(std::holds_alternative<CheckedHello>(check_hello(d.host.id(), h, kNow - 120'000)));
  EXPECT_EQ(error_of(check_hello(d.host.id(), h, kNow + 120'001)), HelloError::Stale);

  struct Case {
    const char* what;
    std::function<void(Json&)> edit;
    HelloError want;
  } cases[] = {
      {"version 2", [](Json& v) { v["v"] = 2; }, HelloError::Malformed},
      {"pair of 63 digits", [](Json& v) { v["pair"] = v["pair"].get<std::string>().substr(1); }, HelloError::Malformed},
      {"blank before nonce", [](Json& v) { v["nonce"] = " " + v["nonce"].get<std::string>(); }, HelloError::Malformed},
      {"65-byte name", [](Json& v) { v["name"] = std::string(65, 'a'); }, HelloError::Malformed},
      {"proof removed", [](Json& v) { v.erase("pair"); }, HelloError::BadSignature},
      {"resume removed", [](Json& v) { v.erase("resume"); }, HelloError::BadSignature},
      {"bad signature an hour off",
       [](Json& v) {
         v["ts"] = kNow + 3'600'000;
         v["name"] = "other";
       },
       HelloError::BadSignature},
      {"another host's hello", [](Json&) {}, HelloError::BadSignature},
  };
  for (auto& cs : cases) {
    const auto& host = std::string(cs.what) == "another host's hello" ? d.client.id() : d.host.id();
    EXPECT_EQ(error_of(check_hello(host, reread(h, cs.edit), kNow)), cs.want) << cs.what;
  }

  // Upper-case hex and blanks around the id are accepted.
  Signal upper = reread(h, [](Json& v) {
    for (auto k : {"id", "nonce", "pair", "sig"}) {
      std::string s = v[k];
      for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      v[k] = s;
    }
    v["id"] = " " + v["id"].get<std::string>() + "\n";
  });
  EXPECT_TRUE(std::holds_alternative<CheckedHello>(check_hello(d.host.id(), upper, kNow)));

  // A hello without proof is signed with a single 0x00 in its place; adding one breaks it.
  Signal plain = hello(d.client, d.host.id(), "x", nonce_of(2), kNow, std::nullopt, false);
  EXPECT_EQ(dump_json(plain.to_value()).find("pair"), std::string::npos);
  EXPECT_EQ(dump_json(plain.to_value()).find("resume"), std::string::npos);
  EXPECT_EQ(error_of(check_hello(d.host.id(), reread(plain, [](Json& v) { v["pair"] = std::string(64, 'a'); }), kNow)),
            HelloError::BadSignature);
  EXPECT_EQ(hello_bytes(d.host.id(), d.client.id(), "abc", nonce_of(0), 0, std::nullopt, false).size(), 128u);
  EXPECT_EQ(hello_bytes(d.host.id(), d.client.id(), "abc", nonce_of(0), 0, proof, false).size(), 160u);
}

TEST(Wire, ReplyIsAcceptedOnlyFromTheHostForTheHelloSent) {
  Devices d;
  Identity stranger = Identity::generate();
  Nonce n = nonce_of(9);
  Signal w = welcome(d.host, d.client.id(), std::string(70, 'h'), n);
  auto r = check_reply(d.host.id(), d.client.id(), n, reread(w));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, Reply::Kind::Welcome);
  EXPECT_EQ(r->text, std::string(64, 'h'));  // clipped by the builder

  Signal rej = reject(d.host, d.client.id(), "pairing_denied", n);
  r = check_reply(d.host.id(), d.client.id(), n, reread(rej));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, Reply::Kind::Reject);
  EXPECT_EQ(r->text, "pairing_denied");

  EXPECT_FALSE(check_reply(d.host.id(), d.client.id(), nonce_of(8), w)) << "another nonce";
  EXPECT_FALSE(check_reply(stranger.id(), d.client.id(), n, w)) << "another host";
  EXPECT_FALSE(check_reply(d.host.id(), d.client.id(), n, welcome(stranger, d.client.id(), "h", n)));
  EXPECT_FALSE(check_reply(d.host.id(), d.client.id(), n, reject(stranger, d.client.id(), "not_paired", n)));
  EXPECT_FALSE(check_reply(d.host.id(), d.client.id(), n, reject(d.host, d.client.id(), std::string(65, 'r'), n)));
  EXPECT_FALSE(check_reply(d.host.id(), d.client.id(), n, reject(d.host, stranger.id(), "not_paired", n)));
  EXPECT_FALSE(check_reply(d.host.id(), d.client.id(), n,
                           hello(d.client, d.host.id(), "x", n, kNow, std::nullopt, false)));
  EXPECT_EQ(reply_bytes(ReplyKind::Welcome, d.host.id(), d.client.id(), n, "ab").size(), 119u);
  EXPECT_EQ(reply_bytes(ReplyKind::Reject, d.host.id(), d.client.id(), n, "ab").size(), 118u);
}

TEST(Wire, CandidateListsAreMacedPerRole) {
  std::array<std::uint8_t, 32> key;
  key.fill(3);
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back("10.0.0." + std::to_string(i) + ":4000");
  Signal fromHost = cands(key, 1, 5, twelve);
  auto got = check_cands(key, 1, reread(fromHost));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 5u);
  EXPECT_EQ(got->second, twelve);
  EXPECT_FALSE(check_cands(key, 0, fromHost)) << "fed back to its sender";

  auto thirteen = twelve;
  thirteen.push_back("[::1]:5");
  EXPECT_FALSE(check_cands(key, 1, cands(key, 1, 5, thirteen)));
  EXPECT_FALSE(check_cands(key, 1, reread(fromHost, [](Json& v) { v["round"] = 6; })));

  // An empty list's MAC covers the label, the role and the round only.
  Bytes head(labels::kCands.size() + 1 + 1 + 8, 0);  // label, its zero, role 0, round 9
  std::copy(labels::kCands.begin(), labels::kCands.end(), head.begin());
  head.back() = 9;
  EXPECT_EQ(cands_mac(key, 0, 9, {}), util::hmac_sha256(key, {head}));
}

TEST(Wire, ReadersRefuseMalformedTexts) {
  struct Case {
    const char* text;
    bool readable;
  } cases[] = {
      {R"({"t":"msg","peer":"0a0b0c0d"})", false},                 // no data
      {R"({"t":"join","peer":"0a0b0c0d"})", true},                  // seen is optional
      {R"({"t":"joined","peer":"0a0b0c0d","seen":5})", false},      // seen must be a text
      {R"({"t":"msg","data":{"k":"nope"}})", true},                 // reads; its signal does not
      {R"({"t":"msg","peer":null,"data":1})", true},
      {R"({"t":"msg","peer":7,"data":1})", false},
      {R"({"t":"leave"})", false},
      {R"({"t":"other","peer":"0a0b0c0d"})", false},
      {R"({"t":"leave","peer":"0a0b0c0d"} x)", false},              // trailing characters
      {R"({"t":"leave","peer":"0a0b0c0d"}  )", true},
      {"[1,2]", false},
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(FromService::parse(c.text).has_value(), c.readable) << c.text;
  auto msg = FromService::parse(R"({"t":"msg","data":{"k":"nope"}})");
  EXPECT_FALSE(Signal::from_value(msg->as<Msg>()->data));

  // Nesting deeper than the limit is unreadable, not a crash.
  std::string deep(100000, '[');
  EXPECT_FALSE(parse_json(deep + std::string(100000, ']')));
  EXPECT_FALSE(FromService::parse(R"({"t":"msg","data":)" + deep));

  struct SignalCase {
    const char* json;
    bool readable;
  } signals[] = {
      {R"({"k":"cands","round":1,"list":["a"],"mac":"00"})", true},
      {R"({"k":"cands","round":-1,"list":[],"mac":"00"})", false},
      {R"({"k":"cands","round":1.5,"list":[],"mac":"00"})", false},
      {R"({"k":"cands","round":1,"list":[1],"mac":"00"})", false},
      {R"({"k":"hello","v":4294967296,"id":"","name":"","nonce":"","ts":0,"sig":""})", false},
      {R"({"k":"hello","v":1,"id":"","name":"","nonce":"","ts":0,"sig":"","resume":"yes"})", false},
      {R"({"k":"hello","v":1,"id":"","name":"","nonce":"","ts":0,"sig":"","pair":null})", true},
      {R"({"k":"reject","reason":"x","nonce":""})", false},
  };
  for (auto& c : signals)
    EXPECT_EQ(Signal::from_value(*parse_json(c.json)).has_value(), c.readable) << c.json;
}

TEST(Wire, EnvelopesAndPeerIds) {
  PeerId p{0x0a, 0x0b, 0xc0, 0xff};
  EXPECT_EQ(msg_to_peer(p, Json{{"k", "x"}}), R"({"data":{"k":"x"},"peer":"0a0bc0ff","t":"msg"})");
  EXPECT_EQ(msg_to_host(Json{{"k", "x"}}), R"({"data":{"k":"x"},"t":"msg"})");
  EXPECT_EQ(admit(p), R"({"peer":"0a0bc0ff","t":"admit"})");
  EXPECT_EQ(kick(p), R"({"peer":"0a0bc0ff","t":"kick"})");
  EXPECT_EQ(parse_peer("0A0bC0fF"), p);
  for (auto bad : {"0a0bc0f", "0a0bc0ff0", "0a0bc0fg", " 0a0bc0f", "0a0bc0ff "}) EXPECT_FALSE(parse_peer(bad)) << bad;
}

TEST(Wire, NamesAreCleanedAndClipped) {
  struct Case {
    std::string in, clean;
  } cases[] = {
      {"\x01\x02\x1f\x7f", ""},
      {"  abc  ", "abc"},
      {"ab\u202Ecd", "abcd"},
      {std::string(40, 'x'), std::string(32, 'x')},
      {std::string(31, 'x') + " yyy", std::string(31, 'x')},
      {"\u00A0\u3000name\u2028", "name"},
      {"caf\xc3\xa9 \xff", "caf\u00e9 \ufffd"},
  };
  for (auto& c : cases) EXPECT_EQ(clean_name(c.in), c.clean) << c.in;

  EXPECT_EQ(clip_name(std::string(63, 'a') + "\u00e9"), std::string(63, 'a'));
  EXPECT_EQ(clip_name(std::string(100, 'b')), std::string(64, 'b'));
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += "\u00e9";
  EXPECT_EQ(clip_name(thirty), thirty);
}

}  // namespace
