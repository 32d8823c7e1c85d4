// Development link frames and link texts.
#include <gtest/gtest.h>

#include "kit/link/LinkError.h"
#include "kit/link/tcp/DevPairLink.h"
#include "kit/link/tcp/TCPClientLink.h"
#include "kit/link/tcp/TCPFrame.h"

using namespace zuzoze;

namespace {
std::string feedError(Bytes bytes) {
  TCPFrameDecoder d;
  try {
    d.feed(bytes);
  } catch (const LinkError& e) {
    EXPECT_EQ(e.kind(), LinkError::Kind::protocolError);
    return e.text();
  }
  return {};
}
}  // namespace

TEST(TCPFrame, EncodesHeaderAndPayload) {
  EXPECT_EQ((TCPFrame{TCPFrame::Kind::hello, {}}).encoded(), (Bytes{1, 0, 0, 0, 0}));
  EXPECT_EQ((TCPFrame{TCPFrame::Kind::close, {'a', 'b'}}).encoded(), (Bytes{8, 0, 0, 0, 2, 'a', 'b'}));
  EXPECT_FALSE(TCPFrame::kindFrom(0));
  EXPECT_FALSE(TCPFrame::kindFrom(9));
}

TEST(TCPFrameDecoder, ByteAtATimeYieldsEachFrameOnItsLastByte) {
  const std::vector<TCPFrame> frames{{TCPFrame::Kind::control, {1, 2, 3}},
                                     {TCPFrame::Kind::ping, {}},
                                     {TCPFrame::Kind::videoKeyframe, Bytes(300, 7)}};
  Bytes stream;
  std::vector<std::size_t> ends;
  for (const auto& f : frames) {
    const auto e = f.encoded();
    stream.insert(stream.end(), e.begin(), e.end());
    ends.push_back(stream.size());
  }
  TCPFrameDecoder d;
  std::vector<TCPFrame> got;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    auto out = d.feed(ByteView(&stream[i], 1));
    const bool isEnd = std::find(ends.begin(), ends.end(), i + 1) != ends.end();
    EXPECT_EQ(out.size(), isEnd ? 1u : 0u) << "byte " << i;
    got.insert(got.end(), out.begin(), out.end());
  }
  EXPECT_EQ(got, frames);
}

TEST(TCPFrameDecoder, KeepsPartialFrame) {
  Bytes stream = TCPFrame{TCPFrame::Kind::datagram, {9}}.encoded();
  const auto second = TCPFrame{TCPFrame::Kind::pong, Bytes(8, 1)}.encoded();
  stream.insert(stream.end(), second.begin(), second.end());
  stream.insert(stream.end(), second.begin(), second.begin() + 3);
  TCPFrameDecoder d;
  EXPECT_EQ(d.feed(stream).size(), 2u);
  EXPECT_EQ(d.buffered(), 3u);
}

TEST(TCPFrameDecoder, HeaderErrors) {
  EXPECT_EQ(feedError({9, 0, 0, 0, 0}), "unknown frame type 9");
  EXPECT_EQ(feedError({0, 0, 0, 0, 0}), "unknown frame type 0");
  EXPECT_EQ(feedError({0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "unknown frame type 255");
  EXPECT_EQ(feedError({2, 2, 0, 0, 1}), "frame of 33554433 bytes is too large");
  TCPFrameDecoder d;
  EXPECT_TRUE(d.feed(Bytes{2, 2, 0, 0, 0}).empty());  // exactly the limit waits for its payload
  EXPECT_EQ(d.buffered(), 5u);
}

TEST(DevPairLink, Parse) {
  const DevPairLink plain{"10.0.0.2", 47800, std::nullopt};
  const std::pair<const char*, std::optional<DevPairLink>> cases[] = {
      {"vuzorud://dev?host=10.0.0.2", plain},
      {"  vuzorud://dev?host=10.0.0.2\n", plain},
      {"vuzorud://dev?host=10.0.0.2&port", plain},
      {"VUZORUD://DEV?host=10.0.0.2", plain},
      {"vuzorud://dev/path?host=10.0.0.2#frag", plain},
      {"vuzorud://dev?host=10.0.0.2&port=+0080", DevPairLink{"10.0.0.2", 80, std::nullopt}},
      {"vuzorud://dev?host=a&host=b&name=", DevPairLink{"a", 47800, ""}},
      {"vuzorud://dev?host=Mac+Mini&name=A%20B", DevPairLink{"Mac+Mini", 47800, "A B"}},
      {"vuzorud://dev?host=10.0.0.2&port=0", std::nullopt},
      {"vuzorud://dev?host=10.0.0.2&port=-1", std::nullopt},
      {"vuzorud://dev?host=10.0.0.2&port=70000", std::nullopt},
      {"vuzorud://dev?host=10.0.0.2&port=", std::nullopt},
      {"vuzorud://dev?host=10.0.0.2&port=8o", std::nullopt},
      {"vuzorud://dev?port=80", std::nullopt},
      {"vuzorud://dev?host=", std::nullopt},
      {"vuzorud://dev?Host=10.0.0.2", std::nullopt},
      {"vuzorud://pair?host=10.0.0.2", std::nullopt},
      {"kuvplim://dev?host=10.0.0.2", std::nullopt},
      {"vuzorud:dev?host=10.0.0.2", std::nullopt},
      {"not a link", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(DevPairLink::parse(text), expected) << text;
}

TEST(DevPairLink, RoundTrip) {
  for (const DevPairLink& l : {DevPairLink{"fe80::1", 5000, "Studio Mac"}, DevPairLink{"h&x=1", 1, "n#?/%+ü"},
                               DevPairLink{"192.168.1.20", 47800, std::nullopt}})
    EXPECT_EQ(DevPairLink::parse(l.string()), l) << l.string();
  EXPECT_EQ((DevPairLink{"192.168.1.20", 47800, "Studio"}).string(),
            "vuzorud://dev?host=192.168.1.20&port=47800&name=Studio");
}

TEST(TCPClientLink, PairingTextsAndSavedHost) {
  TCPClientLink client("me", {1 << 20, 1.0, 1.0});
  EXPECT_EQ(client.pairCode("vuzorud://dev?host=10.0.0.2"), "");
  try {
    client.pairCode("vuzorud://pair?h=1");
    FAIL();
  } catch (const LinkError& e) {
    EXPECT_EQ(e, LinkError::invalidLink("expected vuzorud://dev?host=<address>&port=<port>"));
  }
  try {
    client.pair("VUZORUD://pair?h=1").get();
    FAIL();
  } catch (const LinkError& e) {
    EXPECT_TRUE(e.text().starts_with("this is a pairing link")) << e.text();
  }
  const auto host = client.pair("vuzorud://dev?host=10.0.0.2").get();
  EXPECT_EQ(host.id, "dev:10.0.0.2:47800");
  EXPECT_EQ(host.name, "10.0.0.2");
  EXPECT_EQ(host.address, "10.0.0.2:47800");
  EXPECT_EQ(host.kind, SavedHost::Kind::devTCP);
  EXPECT_FALSE(host.serviceURL || host.linkData || host.wake);
  EXPECT_EQ(TCPClientLink::savedHost({"h", 1, ""}).name, "");
}

TEST(TCPClientLink, SplitAddress) {
  using P = std::pair<std::string, std::uint16_t>;
  EXPECT_EQ(TCPClientLink::split("10.0.0.2:47800"), (P{"10.0.0.2", 47800}));
  EXPECT_EQ(TCPClientLink::split("[::1]:47800"), (P{"::1", 47800}));
  EXPECT_EQ(TCPClientLink::split("fe80::1:5000"), (P{"fe80::1", 5000}));
  for (auto bad : {"10.0.0.2", "10.0.0.2:", "10.0.0.2:99999", "h:x1"}) {
    try {
      TCPClientLink::split(bad);
      ADD_FAILURE() << bad;
    } catch (const LinkError& e) {
      EXPECT_EQ(e, LinkError::invalidLink(std::string("bad address ") + bad));
    }
  }
}
