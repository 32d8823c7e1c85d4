// What every LinkSession promises, checked on each link the application can be given: the
// development TCP pair and a QUIC pair crossing the library's C ABI through the bindings.
#include <gtest/gtest.h>

#include <thread>

#include "kit/link/LinkError.h"
#include "kit/link/tcp/TCPClientLink.h"
#include "kit/link/tcp/TCPHostLink.h"
#include "tests/link-bindings/bridged_pair.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using namespace zuzoze;

namespace {

// A connected pair; `host` may send video, `client` receives it. Owns what keeps them up.
struct LinkPair {
  std::shared_ptr<LinkSession> host, client;
  std::shared_ptr<void> keep;
};

struct TcpLink {
  static constexpr const char* name = "tcp";
  static LinkPair make() {
    // A small video budget, so that a burst of frames meets it.
    const TCPLinkOptions options{1 << 20, 1.0, 5.0};
    auto hostLink = TCPHostLink::make("Studio", 0, std::nullopt, std::nullopt, options);
    hostLink->start().get();
    TCPClientLink clientLink("Laptop", options);
    LinkPair p;
    p.client = clientLink.connect(clientLink.pair(hostLink->beginPairing().get()).get()).get();
    auto s = hostLink->sessions()->next(10s);
    if (!s) throw std::runtime_error("no session at the host");
    p.host = *s;
    p.keep = hostLink;
    return p;
  }
};

struct QuicBindingsLink {
  static constexpr const char* name = "quic";
  static LinkPair make() {
    auto pair = std::make_shared<bridgetest::BridgedPair>();
    LinkPair p;
    p.host = bridgetest::BridgedPair::adapt(pair->host);
    p.client = bridgetest::BridgedPair::adapt(pair->client);
    p.keep = pair;
    return p;
  }
};

std::optional<LinkEvent> nextEvent(LinkSession& s, std::chrono::seconds limit = 20s) {
  return s.events()->next(limit);
}

// The next event other than a path change.
LinkEvent nextPayload(LinkSession& s) {
  for (;;) {
    auto e = nextEvent(s);
    if (!e) throw std::runtime_error("no event");
    if (!e->as<LinkEvent::Path>()) return std::move(*e);
  }
}

// Reads to the end: every event must be the close, once, and nothing may follow it.
std::string readToClose(LinkSession& s) {
  std::optional<std::string> reason;
  for (;;) {
    auto e = nextEvent(s, 10s);
    if (!e) break;
    auto* c = e->as<LinkEvent::Closed>();
    EXPECT_FALSE(reason) << "an event after closed";
    if (c) reason = c->reason;
  }
  EXPECT_TRUE(s.events()->isDone()) << "the stream did not end after closed";
  return reason.value_or("<no close>");
}

Bytes tagged(std::uint32_t i, std::size_t size) {
  Bytes b(size, static_cast<std::uint8_t>(i * 7));
  for (std::size_t k = 0; k < 4 && k < size; ++k) b[k] = static_cast<std::uint8_t>(i >> (24 - 8 * k));
  return b;
}

std::uint32_t tagOf(const Bytes& b) {
  return b.size() < 4 ? UINT32_MAX : static_cast<std::uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
}

LinkError errorOf(const Async<void>& a) {
  try {
    a.get();
  } catch (const LinkError& e) {
    return e;
  } catch (const std::exception& e) {
    return LinkError::closed(std::string("not a LinkError: ") + e.what());
  }
  return LinkError::closed("<no error>");
}

template <class Link>
class LinkSessionContract : public ::testing::Test {
 protected:
  LinkPair p = Link::make();
};

struct LinkName {
  template <class T>
  static std::string GetName(int) {
    return T::name;
  }
};
using Links = ::testing::Types<TcpLink, QuicBindingsLink>;
TYPED_TEST_SUITE(LinkSessionContract, Links, LinkName);

TYPED_TEST(LinkSessionContract, ControlMessagesSentWithoutWaitingArriveWholeAndInOrder) {
  constexpr std::uint32_t kCount = 10'000;
  std::vector<Async<void>> sent;
  sent.reserve(kCount);
  // Sizes vary (an empty one among them) so that a swap or a cut shows.
  for (std::uint32_t i = 0; i < kCount; ++i)
    sent.push_back(this->p.client->sendControl(i == 1 ? Bytes{} : tagged(i, 4 + i % 97)));
  for (std::uint32_t i = 0; i < kCount; ++i) {
    LinkEvent e = nextPayload(*this->p.host);
    auto* c = e.as<LinkEvent::Control>();
    ASSERT_TRUE(c) << "message " << i;
    if (i == 1) {
      ASSERT_TRUE(c->bytes.empty());
      continue;
    }
    ASSERT_EQ(tagOf(c->bytes), i) << "out of order";
    ASSERT_EQ(c->bytes, tagged(i, 4 + i % 97));
  }
  for (auto& a : sent) EXPECT_NO_THROW(a.get());
}

TYPED_TEST(LinkSessionContract, OneClosedComesLastOnBothEnds) {
  for (std::uint32_t i = 0; i < 50; ++i) (void)this->p.client->sendControl(tagged(i, 100));
  // Several closes, from several threads, end in one close event.
  std::vector<std::thread> closers;
  for (int i = 0; i < 3; ++i) closers.emplace_back([&] { this->p.host->close(); });
  for (auto& t : closers) t.join();
  this->p.host->close();
  EXPECT_FALSE(readToClose(*this->p.host).empty());
  EXPECT_FALSE(readToClose(*this->p.client).empty());
  // Afterwards: sends refuse or drop, without a second close.
  EXPECT_EQ(errorOf(this->p.client->sendControl(Bytes{1})), LinkError::closed("session closed"));
  EXPECT_EQ(this->p.host->sendVideoFrame(Bytes(100, 1), true), VideoSendResult::dropped);
  this->p.client->sendDatagram(Bytes{1});
  this->p.client->close();
  EXPECT_FALSE(nextEvent(*this->p.client, 1s));
}

// A bye and then a close at once, as a client leaving does: the peer reads every message sent
// before the close, and then the close.
TYPED_TEST(LinkSessionContract, MessagesSentBeforeACloseArriveBeforeIt) {
  constexpr std::uint32_t kCount = 20;
  for (std::uint32_t i = 0; i < kCount; ++i) (void)this->p.client->sendControl(tagged(i, 64 + i * 100));
  this->p.client->close();
  for (std::uint32_t i = 0; i < kCount; ++i) {
    LinkEvent e = nextPayload(*this->p.host);
    auto* c = e.as<LinkEvent::Control>();
    ASSERT_TRUE(c) << "message " << i << " of " << kCount << " was lost to the close";
    EXPECT_EQ(tagOf(c->bytes), i);
  }
  EXPECT_FALSE(readToClose(*this->p.host).empty());
}

TYPED_TEST(LinkSessionContract, AfterADropOnlyAKeyframeIsDelivered) {
  LinkSession& host = *this->p.host;
  // Frames far larger than either link's budget: a burst must meet it.
  constexpr std::size_t kSize = 2'500'000;
  const auto frame = [](std::uint32_t i) { return tagged(i, kSize); };
  std::vector<std::pair<std::uint32_t, bool>> delivered;  // tag, keyframe, as sent
  std::uint32_t i = 0;
  ASSERT_EQ(host.sendVideoFrame(frame(i), true), VideoSendResult::sent);
  delivered.emplace_back(i++, true);
  bool dropped = false;
  for (; i < 200 && !dropped; ++i) {
    if (host.sendVideoFrame(frame(i), false) == VideoSendResult::sent) {
      delivered.emplace_back(i, false);
    } else {
      dropped = true;
    }
  }
  ASSERT_TRUE(dropped) << "the budget was never met";
  // Until a keyframe is taken, every other frame is refused, whatever room there is by then.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(host.sendVideoFrame(frame(i++), false), VideoSendResult::dropped);
  ASSERT_TRUE(vztest::waitUntil(
      [&] {
        if (host.sendVideoFrame(frame(i), true) == VideoSendResult::sent) return true;
        ++i;
        return false;
      },
      20s))
      << "no keyframe taken";
  delivered.emplace_back(i++, true);

  // The peer gets exactly the frames that were taken, in order: the one after the drop is the keyframe.
  for (auto [tag, key] : delivered) {
    LinkEvent e = nextPayload(*this->p.client);
    auto* f = e.as<LinkEvent::VideoFrame>();
    ASSERT_TRUE(f);
    EXPECT_EQ(tagOf(f->bytes), tag);
    EXPECT_EQ(f->isKeyframe, key) << "frame " << tag;
    EXPECT_EQ(f->bytes.size(), kSize);
  }
}

TYPED_TEST(LinkSessionContract, SizeLimitsRefuseWithTheirError) {
  LinkSession& client = *this->p.client;
  LinkSession& host = *this->p.host;
  const auto max = static_cast<std::size_t>(LinkLimits::maxControlSize);
  EXPECT_EQ(errorOf(client.sendControl(Bytes(max + 1, 1))),
            LinkError::protocolError("control message of 1048577 bytes is too large"));
  Bytes largest = tagged(7, max);
  EXPECT_NO_THROW(client.sendControl(largest).get());
  EXPECT_EQ(nextPayload(host).as<LinkEvent::Control>()->bytes, largest);

  // A datagram over the limit goes nowhere; the largest one passes (datagrams may be lost,
  // so several are sent, and the first to arrive must be one of them).
  client.sendDatagram(Bytes(static_cast<std::size_t>(LinkLimits::maxDatagramSize) + 1, 1));
  for (int k = 0; k < 5; ++k) client.sendDatagram(Bytes(static_cast<std::size_t>(LinkLimits::maxDatagramSize), 2));
  LinkEvent d = nextPayload(host);
  ASSERT_TRUE(d.as<LinkEvent::Datagram>());
  EXPECT_EQ(d.as<LinkEvent::Datagram>()->bytes, Bytes(static_cast<std::size_t>(LinkLimits::maxDatagramSize), 2));
}

}  // namespace
