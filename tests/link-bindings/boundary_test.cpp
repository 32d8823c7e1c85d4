// The boundary between the two halves: the interface check, values crossing by copy, callback
// handles, pending operations and the identity functions, through the real C ABI.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "link-bindings/DerUrid/DerUrid.h"
#include "link/ffi/bridge.h"
#include "tests/link-bindings/bridged_pair.h"

using namespace std::chrono_literals;
namespace ffi = derurid::ffi;

namespace {

std::uint32_t contractSeven() { return 7; }
std::uint32_t wrongChecksum() { return 12345; }

DerUrid::detail::LibraryView viewWithSendControlChanged() {
  auto view = DerUrid::detail::libraryView();
  for (auto& [label, fn] : view.checksums)
    if (label == "Session.sendControl") fn = &wrongChecksum;
  return view;
}

}  // namespace

TEST(InterfaceCheck, BothHalvesMatchAndEveryOperationHasItsOwnChecksum) {
  const auto view = DerUrid::detail::libraryView();
  EXPECT_EQ(DerUrid::detail::checkInterface(view), std::nullopt);
  ASSERT_EQ(view.checksums.size(), 31u);
  std::set<std::uint32_t> distinct;
  for (auto& [label, fn] : view.checksums) distinct.insert(fn());
  EXPECT_EQ(distinct.size(), 31u);
}

TEST(InterfaceCheck, AMismatchIsNamed) {
  auto version = DerUrid::detail::libraryView();
  version.contractVersion = &contractSeven;
  EXPECT_EQ(DerUrid::detail::checkInterface(version),
            "contract version mismatch: the library has 7, the bindings " + std::to_string(DERURID_CONTRACT_VERSION));

  auto checksum = DerUrid::detail::checkInterface(viewWithSendControlChanged());
  ASSERT_TRUE(checksum);
  EXPECT_NE(checksum->find("interface checksum mismatch for Session.sendControl"), std::string::npos) << *checksum;
}

TEST(InterfaceCheckDeathTest, AMismatchedHalfStopsEveryOperation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        DerUrid::detail::useLibraryViewForTesting(viewWithSendControlChanged());
        (void)DerUrid::generateIdentity();
      },
      "does not belong to these bindings: interface checksum mismatch for Session.sendControl");
}

TEST(InterfaceCheck, ConcurrentFirstUsesSeeOneOutcome) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (DerUrid::generateIdentity().secret.size() == 32) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
}

TEST(Values, ReadersRefuseMalformedBytes) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    Bytes bytes;
    std::function<void(ffi::Reader&)> read;
    const char* message;
  };
  const std::vector<Case> cases{
      {"boolean 2", {2}, [](ffi::Reader& r) { (void)r.get<bool>("keep"); }, "keep: a boolean is 0 or 1, not 2"},
      {"past the end", {0, 0, 0, 5, 'a'}, [](ffi::Reader& r) { (void)r.get<std::string>("link"); }, "link: read past the end"},
      {"not UTF-8", {0, 0, 0, 2, 0xC3, 0x28}, [](ffi::Reader& r) { (void)r.get<std::string>("name"); },
       "name: text that is not UTF-8"},
      {"optional marker", {3}, [](ffi::Reader& r) { (void)r.get<std::optional<std::string>>("error"); },
       "error: an optional marker is 0 or 1, not 3"},
      {"unknown case", {0, 0, 0, 6}, [](ffi::Reader& r) { (void)r.get<DerUrid::PathKind>("path"); },
       "path: unknown case number 6"},
      {"case 0", {0, 0, 0, 0}, [](ffi::Reader& r) { (void)r.get<DerUrid::VideoSend>("send"); },
       "send: unknown case number 0"},
      {"left over", {1, 9}, [](ffi::Reader& r) { (void)r.get<bool>("keep"); r.finish("setKeepOlderSessions"); },
       "setKeepOlderSessions: 1 bytes left over"},
      {"record field", {0, 0, 0, 1, 'a', 0, 0, 0},
       [](ffi::Reader& r) { (void)r.get<DerUrid::PairedDevice>("device"); }, "device.name: read past the end"},
      {"handle 0", Bytes(8, 0), [](ffi::Reader& r) { (void)r.get<ffi::ObjectHandle>("session"); }, "session: handle 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ffi::Reader r(c.bytes);
    try {
      c.read(r);
      ADD_FAILURE() << "read";
    } catch (const ffi::ConversionError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Values, RecordsCrossFieldByFieldInOrder) {
  DerUrid::HostConfig c;
  c.serviceUrl = "https://rendezvous.example";
  c.identitySecret = std::vector<std::uint8_t>(32, 7);
  c.deviceName = "Büro";
  c.paired = {{"aa", "one"}, {"bb", "two"}};
  c.autoApprovePairing = true;
  ffi::Writer w;
  w.put(c);
  // The library's record of the same description reads it back with its own names.
  ffi::Reader r(w.bytes());
  auto lib = r.get<ffi::lib::HostConfig>("config");
  r.finish("config");
  EXPECT_EQ(lib.service_url, c.serviceUrl);
  EXPECT_EQ(lib.device_name, "Büro");
  ASSERT_EQ(lib.paired.size(), 2u);
  EXPECT_EQ(lib.paired[1].device_id, "bb");
  EXPECT_TRUE(lib.auto_approve_pairing);
  EXPECT_FALSE(lib.force_relay);
}

TEST(Identity, GeneratedIdentityNamesItselfAndOtherLengthsAreRefused) {
  const auto id = DerUrid::generateIdentity();
  ASSERT_EQ(id.secret.size(), 32u);
  EXPECT_EQ(id.deviceId.size(), 64u);
  EXPECT_EQ(DerUrid::deviceId(id.secret), id.deviceId);
  for (std::size_t n : {31u, 33u, 0u}) {
    try {
      (void)DerUrid::deviceId(std::vector<std::uint8_t>(n, 1));
      ADD_FAILURE() << n;
    } catch (const DerUrid::LinkError& e) {
      EXPECT_EQ(e, DerUrid::LinkError::invalid("an identity secret is 32 bytes"));
      EXPECT_EQ(e.description(), "DerUrid.LinkError.Invalid(message: \"an identity secret is 32 bytes\")");
    }
  }
}

TEST(Callbacks, AnUnknownHandleIsAFailureTheLibrarySees) {
  (void)DerUrid::generateIdentity();  // the check has registered the tables
  ffi::Writer args;
  args.put(std::string("closed"));
  try {
    ffi::call_session_delegate(4, "SessionDelegate.onClosed", ffi::CallbackHandle{987654321}, args);
    ADD_FAILURE() << "called";
  } catch (const ffi::CallbackFault& e) {
    EXPECT_STREQ(e.what(), "SessionDelegate.onClosed failed: SessionDelegate.onClosed: unknown callback handle 987654321");
  }
  // A release of an unknown handle is ignored.
  ffi::release_session_delegate(ffi::CallbackHandle{987654321});
}

TEST(HostNodeBoundary, AFailingConstructorReleasesItsDelegate) {
  struct Delegate : DerUrid::HostDelegate {
    void onStatus(DerUrid::HostStatus) override { ++calls; }
    void onPairRequest(DerUrid::PairedDevice, std::string) override { ++calls; }
    void onPaired(DerUrid::PairedDevice) override { ++calls; }
    void onSession(DerUrid::Session) override { ++calls; }
    std::atomic<int> calls{0};
  };
  const auto before = DerUrid::detail::hostDelegateCount();
  auto delegate = std::make_shared<Delegate>();
  std::weak_ptr<Delegate> weak = delegate;
  DerUrid::HostConfig config;
  config.serviceUrl = "ftp://nowhere";  // not a service address
  config.identitySecret = DerUrid::generateIdentity().secret;
  config.deviceName = "host";
  EXPECT_ANY_THROW(DerUrid::HostNode(config, std::move(delegate)));
  EXPECT_EQ(DerUrid::detail::hostDelegateCount(), before);
  EXPECT_TRUE(weak.expired());
}

TEST(PendingOperations, ACompletionBeforeTheNotifyRequestResumesExactlyOnce) {
  bridgetest::BridgedPair pair;
  auto sink = std::make_shared<zuzoze::SessionEventSink>();
  pair.client->setDelegate(sink);
  // An oversized control message is refused within the call: the operation is complete before
  // the bindings ask to be notified, so the notification comes from inside that request.
  const auto resumesBefore = DerUrid::detail::resumeCount();
  for (int i = 0; i < 20; ++i) {
    auto refused = pair.host->sendControl(std::vector<std::uint8_t>(1'048'577, static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(refused.isReady());
    EXPECT_THROW(refused.get(), DerUrid::LinkError);
  }
  EXPECT_EQ(DerUrid::detail::resumeCount() - resumesBefore, 20u);
  // A video frame takes no pending operation: it is decided within its call.
  EXPECT_EQ(pair.host->sendVideoFrame(std::vector<std::uint8_t>(100, 1), true).get(), DerUrid::VideoSend::sent);
  EXPECT_EQ(DerUrid::detail::resumeCount() - resumesBefore, 20u);

  // Control messages complete later, on the library's threads, racing the requests.
  std::vector<std::thread> threads;
  std::atomic<int> settled{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto a = pair.client->sendControl(std::vector<std::uint8_t>(10, 1));
        // Waiters are released before the completion's callbacks run: wait for this one's too.
        std::atomic<bool> ran{false};
        a.onComplete([&](const zuzoze::Async<void>&) {
          ++settled;
          ran = true;
          ran.notify_one();
        });
        a.get();
        ran.wait(false);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(settled, 100);
  EXPECT_EQ(DerUrid::detail::resumeCount() - resumesBefore, 120u);
  EXPECT_EQ(DerUrid::detail::continuationCount(), 0u);
}
