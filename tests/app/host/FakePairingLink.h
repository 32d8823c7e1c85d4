#pragma once
// A host link for the pairing and status tests: it records the owner's answers, keeps a list of
// paired devices, and lets the test feed its streams.
#include <QCoreApplication>
#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/link/HostLink.h"
#include "kit/link/LinkError.h"
#include "kit/link/PairedDeviceManaging.h"
#include "tests/support/Wait.h"

namespace vztest {

class FakePairingLink final : public zuzoze::HostLink, public zuzoze::PairedDeviceManaging {
 public:
  using Sessions = zuzoze::AsyncStream<std::shared_ptr<zuzoze::LinkSession>>;

  std::shared_ptr<Sessions> sessions() const override { return sessions_; }
  std::shared_ptr<zuzoze::AsyncStream<zuzoze::HostLinkStatus>> status() const override { return status_; }
  zuzoze::Async<void> start() override { return zuzoze::Async<void>::ready(); }
  std::shared_ptr<zuzoze::AsyncStream<zuzoze::PairRequest>> pairRequests() const override { return requests; }
  zuzoze::Async<std::string> beginPairing() override {
    if (pairingFails) return zuzoze::Async<std::string>::failed(zuzoze::LinkError::closed("not started"));
    return zuzoze::Async<std::string>::ready(pairingLink);
  }
  void cancelPairing() override { calls.push_back("cancel"); }
  void approvePairing(const std::string& id) override { calls.push_back("approve " + id); }
  void denyPairing(const std::string& id) override { calls.push_back("deny " + id); }
  void stop() override { calls.push_back("stop"); }

  std::string hostDeviceID() const override { return std::string(64, 'h'); }
  std::vector<zuzoze::PairedPeer> pairedDevices() const override {
    std::lock_guard lock(mutex_);
    return paired;
  }
  std::shared_ptr<zuzoze::AsyncStream<std::vector<zuzoze::PairedPeer>>> pairedDeviceChanges() const override {
    return changes;
  }
  void removePairedDevice(const std::string& id) override {
    std::lock_guard lock(mutex_);
    std::erase_if(paired, [&](const auto& p) { return p.id == id; });
    calls.push_back("remove " + id);
  }

  std::string pairingLink =
      "vuzorud://pair?v=1&host=" + std::string(64, 'h') +
      "&secret=00112233445566778899aabbccddeeff&svc=https%3A%2F%2Fservice.test&name=Studio";
  bool pairingFails = false;
  std::vector<std::string> calls;
  std::vector<zuzoze::PairedPeer> paired;
  std::shared_ptr<Sessions> sessions_ = Sessions::make();
  std::shared_ptr<zuzoze::AsyncStream<zuzoze::HostLinkStatus>> status_ =
      zuzoze::AsyncStream<zuzoze::HostLinkStatus>::make(8);
  std::shared_ptr<zuzoze::AsyncStream<zuzoze::PairRequest>> requests = zuzoze::AsyncStream<zuzoze::PairRequest>::make();
  std::shared_ptr<zuzoze::AsyncStream<std::vector<zuzoze::PairedPeer>>> changes =
      zuzoze::AsyncStream<std::vector<zuzoze::PairedPeer>>::make(4);

 private:
  mutable std::mutex mutex_;
};

// Runs the main thread's events until `done` holds, at most five seconds (also while no event is
// there yet: a link's thread may post one later).
template <class F>
bool pumpEvents(F done) {
  return waitUntil(done, std::chrono::seconds(5), [] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
}

// Timers of the code under test, run by the test at a time it chooses.
struct ManualTimers {
  struct Timer {
    double at;
    std::function<void()> work;
  };
  double now = 0;
  std::vector<Timer> pending;

  auto after() {
    return [this](double seconds, std::function<void()> work) { pending.push_back({now + seconds, std::move(work)}); };
  }
  // Moves the clock and runs what is due, in time order.
  void advance(double seconds) {
    now += seconds;
    for (;;) {
      auto due = std::find_if(pending.begin(), pending.end(), [&](const Timer& t) { return t.at <= now; });
      if (due == pending.end()) return;
      auto work = std::move(due->work);
      pending.erase(due);
      work();
    }
  }
};

}  // namespace vztest
