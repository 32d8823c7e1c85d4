#pragma once
// The client's input on its way into the host: pointer datagrams taken in order, then the
// filters in front of the injector (Command-Tab for the test windows, the feature gate, the
// focus note), then the hand-over to the session's input thread (its InputWorker), the one
// thread the injector posts the client's input on and checks it does. Called from the session's
// receive loop, one input at a time; nothing here waits for the desktop.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "app/host/common/HostOptions.h"
#include "app/host/input/InputInjector.h"
#include "app/host/input/InputSink.h"
#include "app/host/input/InputWorker.h"
#include "app/host/session/SessionServices.h"
#include "app/host/session/TestWindowKeys.h"
#include "kit/input/Datagram.h"

namespace vzhost {

class DisplayFollower;

class SessionInput {
 public:
  // Passes on what `owner` negotiated, and has `follower` follow the window in use after a key,
  // a click or a gesture.
  SessionInput(const HostOptions& options, InputInjector& injector, DisplayFollower& follower, ServiceOwner& owner);
  SessionInput(const SessionInput&) = delete;
  SessionInput& operator=(const SessionInput&) = delete;

  void handle(const HostInputEvent& event) { keys_.handle(event); }
  // An input datagram; an absolute position older than the newest taken is dropped.
  void handle(const zuzoze::Datagram& datagram);
  // From now on the client is told which characters the host's layout could not type, and why
  // the desktop first refused input.
  void reportLostInput();
  // Runs `task` on the input thread after what was handed over before it.
  void post(std::function<void()> task) { worker_.post(std::move(task)); }
  // On the input thread, after what was handed over before it: lifts a held pen and takes it
  // out of range (a new client's hello).
  void releasePen();
  // Posts what was handed over, then lifts the pen and lets go of the buttons inputs left down,
  // all on the input thread, and takes no more.
  void finish();

 private:
  InputInjector& injector_;
  ServiceOwner& owner_;
  InputWorker worker_;
  FocusNote focusNote_;
  FeatureGate gate_;
  TestWindowKeys keys_;
  std::mutex lock_;
  std::optional<std::uint16_t> lastAbsoluteSequence_;
};

}  // namespace vzhost
