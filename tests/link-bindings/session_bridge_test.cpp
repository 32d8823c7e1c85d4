// Library sessions crossing the seam: held events, ordering, limits, delegates replaced or
// set too late, and close reasons with their texts, on real QUIC over loopback.
#include <gtest/gtest.h>

#include <thread>

#include "kit/link/LinkError.h"
#include "tests/link-bindings/bridged_pair.h"

using namespace std::chrono_literals;
using namespace zuzoze;
using bridgetest::BridgedPair;
using bridgetest::next;
using bridgetest::nextOf;

namespace {
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
}  // namespace

TEST(SessionBridge, EventsWaitForALateDelegateAndArriveInOrder) {
  BridgedPair pair;
  auto host = BridgedPair::adapt(pair.host);
  for (int i = 0; i < 30; ++i) host->sendControl(text("m" + std::to_string(i))).get();
  std::this_thread::sleep_for(500ms);  // the client's delegate comes late

  auto client = BridgedPair::adapt(pair.client);
  auto events = client->events();
  bool sawPath = false;
  int control = 0;
  while (control < 30) {
    auto e = next(events);
    if (auto* p = e.as<LinkEvent::Path>()) {
      EXPECT_EQ(p->path, LinkPath::relay);
      sawPath = true;
    } else if (auto* c = e.as<LinkEvent::Control>()) {
      EXPECT_EQ(c->bytes, text("m" + std::to_string(control)));
      ++control;
    }
  }
  EXPECT_TRUE(sawPath);
  EXPECT_EQ(client->peerName(), "host");
  EXPECT_EQ(client->peerID(), pair.p.host_id.id().to_hex());
}

TEST(SessionBridge, ControlAndDatagramLimits) {
  BridgedPair pair;
  auto host = BridgedPair::adapt(pair.host);
  auto client = BridgedPair::adapt(pair.client);

  Bytes max(1'048'576, 0x5A);
  max.back() = 1;
  client->sendControl(max).get();
  EXPECT_EQ(nextOf<LinkEvent::Control>(host->events()).bytes, max);

  // The adapter refuses first; the library refuses by itself too.
  try {
    client->sendControl(Bytes(1'048'577)).get();
    ADD_FAILURE();
  } catch (const LinkError& e) {
    EXPECT_EQ(e, LinkError::protocolError("control message of 1048577 bytes is too large"));
  }
  try {
    pair.client->sendControl(Bytes(1'048'577)).get();
    ADD_FAILURE();
  } catch (const DerUrid::LinkError& e) {
    EXPECT_EQ(e, DerUrid::LinkError::invalid("a control message is at most 1048576 bytes"));
  }

  client->sendDatagram(Bytes(1101, 9));  // dropped
  for (int i = 0; i < 5; ++i) client->sendDatagram(Bytes(1100, 8));  // datagrams may be lost: one must come
  EXPECT_EQ(nextOf<LinkEvent::Datagram>(host->events()).bytes, Bytes(1100, 8));

  const auto stats = client->stats();
  EXPECT_EQ(stats.path, LinkPath::relay);
  ASSERT_TRUE(stats.rttMs);
  EXPECT_GT(stats.bytesSent, 1'048'576u);
}

TEST(SessionBridge, VideoFramesKeepTheirOrderAndKeyframeFlags) {
  BridgedPair pair;
  auto host = BridgedPair::adapt(pair.host);
  auto client = BridgedPair::adapt(pair.client);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(host->sendVideoFrame(Bytes(5000, static_cast<std::uint8_t>(i)), i == 0), VideoSendResult::sent);
  for (int i = 0; i < 5; ++i) {
    auto f = nextOf<LinkEvent::VideoFrame>(client->events());
    EXPECT_EQ(f.bytes, Bytes(5000, static_cast<std::uint8_t>(i)));
    EXPECT_EQ(f.isKeyframe, i == 0);
  }
}

TEST(SessionBridge, CloseReasonsCrossWithTheirTexts) {
  struct Case {
    const char* name;
    std::uint64_t code;
    const char* reason;
  };
  for (auto c : {Case{"peer closed", 0, "closed_by_peer"}, Case{"replaced", 3, "replaced"},
                 Case{"host shutdown", 4, "host_shutdown"}, Case{"not paired", 2, "not_paired"}}) {
    SCOPED_TRACE(c.name);
    BridgedPair pair;
    auto host = BridgedPair::adapt(pair.host);
    auto client = BridgedPair::adapt(pair.client);
    pair.hc.close(c.code, "bye");
    EXPECT_EQ(nextOf<LinkEvent::Closed>(client->events()).reason, c.reason);
    EXPECT_EQ(nextOf<LinkEvent::Closed>(host->events()).reason, "closed");
    // Nothing follows the close; the library's own send reports the reason.
    EXPECT_FALSE(client->events()->next(100ms));
    EXPECT_TRUE(client->events()->isDone());
    try {
      pair.client->sendControl(Bytes{1}).get();
      ADD_FAILURE();
    } catch (const DerUrid::LinkError& e) {
      EXPECT_EQ(e, DerUrid::LinkError::closed(c.reason));
    }
    try {
      client->sendControl(Bytes{1}).get();
      ADD_FAILURE();
    } catch (const LinkError& e) {
      EXPECT_EQ(e, LinkError::closed("session closed"));
    }
    EXPECT_EQ(host->sendVideoFrame(Bytes{1}, true), VideoSendResult::dropped);
  }
}

TEST(SessionBridge, ALocalCloseIsReportedOnceByTheLibrary) {
  BridgedPair pair;
  auto host = BridgedPair::adapt(pair.host);
  auto client = BridgedPair::adapt(pair.client, 200ms);
  client->close();
  client->close();
  EXPECT_EQ(nextOf<LinkEvent::Closed>(client->events()).reason, "closed");
  EXPECT_EQ(nextOf<LinkEvent::Closed>(host->events()).reason, "closed_by_peer");
  std::this_thread::sleep_for(400ms);  // past the grace: no "closed locally" follows
  EXPECT_TRUE(client->events()->isDone());
}

TEST(SessionBridge, ASecondDelegateTakesOverAndTheFirstIsReleased) {
  BridgedPair pair;
  auto host = BridgedPair::adapt(pair.host);
  auto first = std::make_shared<SessionEventSink>();
  std::weak_ptr<SessionEventSink> weakFirst = first;
  pair.client->setDelegate(first);
  host->sendControl(text("one")).get();
  EXPECT_EQ(nextOf<LinkEvent::Control>(first->events()).bytes, text("one"));

  auto second = std::make_shared<SessionEventSink>();
  pair.client->setDelegate(second);
  host->sendControl(text("two")).get();
  EXPECT_EQ(nextOf<LinkEvent::Control>(second->events()).bytes, text("two"));
  EXPECT_EQ(first->events()->pending(), 0u);
  first.reset();
  EXPECT_TRUE(weakFirst.expired());

  // Once the pump has ended with the close, a new delegate is released at once.
  pair.client->close();
  EXPECT_EQ(nextOf<LinkEvent::Closed>(second->events()).reason, "closed");
  const auto before = DerUrid::detail::sessionDelegateCount();
  auto late = std::make_shared<SessionEventSink>();
  std::weak_ptr<SessionEventSink> weakLate = late;
  pair.client->setDelegate(std::move(late));
  EXPECT_EQ(DerUrid::detail::sessionDelegateCount(), before);
  EXPECT_TRUE(weakLate.expired());
}

TEST(SessionBridge, ReleasingAnUnclaimedSessionEndsItsPump) {
  BridgedPair pair;
  auto host = BridgedPair::adapt(pair.host);
  host->sendControl(text("unheard")).get();
  pair.client.reset();  // no delegate was ever set
  // The session itself is not closed by the release; the host can still close it.
  host->close();
  EXPECT_EQ(nextOf<LinkEvent::Closed>(host->events()).reason, "closed");
}
