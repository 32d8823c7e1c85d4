#pragma once
// A session's environment as tests set it: the functions of its roles as settable lambdas (one
// not set is the system's), the rest of the environment as it is.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/host/session/StreamingSession.h"
#include "tests/support/TestDesktop.h"

namespace vztest {

struct SessionEnv : vzhost::StreamingSession::Environment {
  std::function<std::vector<vzhost::HostDisplay>(int testDisplays)> listDisplays;
  std::function<std::shared_ptr<vzhost::CaptureSource>(std::uint32_t displayID, bool hdr, bool fullChroma)>
      displaySource;
  std::function<QImage(const vzhost::HostDisplay&, int maxWidth)> displayPicture;
  std::function<bool()> sharingAwaited;
  std::function<double()> uptime;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::optional<zuzoze::WakeInfo>()> wakeInfo;
  std::function<std::string()> hostName;
  std::function<std::optional<vzhost::OutputDevice>(const std::optional<std::string>& name)> micOutput;

  SessionEnv() : Environment(Environment::system(vztest::desktop())) {}

  // The environment with the roles answering from the lambdas set.
  Environment made() const;
};

// The roles of a `SessionEnv`: its lambdas where set, else the system's.
struct SessionEnvRoles final : vzhost::SessionDisplays, vzhost::SessionClock, vzhost::SessionSound, vzhost::HostIdentity {
  explicit SessionEnvRoles(const SessionEnv& set) : set_(set) {}
  std::vector<vzhost::HostDisplay> list(int n) override {
    return set_.listDisplays ? set_.listDisplays(n) : set_.displays->list(n);
  }
  std::shared_ptr<vzhost::CaptureSource> source(std::uint32_t id, bool hdr, bool fullChroma) override {
    return set_.displaySource ? set_.displaySource(id, hdr, fullChroma) : set_.displays->source(id, hdr, fullChroma);
  }
  QImage picture(const vzhost::HostDisplay& d, int maxWidth) override {
    return set_.displayPicture ? set_.displayPicture(d, maxWidth) : set_.displays->picture(d, maxWidth);
  }
  bool sharingAwaited() override { return set_.sharingAwaited ? set_.sharingAwaited() : set_.displays->sharingAwaited(); }
  double uptime() override { return set_.uptime ? set_.uptime() : set_.clock->uptime(); }
  void sleep(std::chrono::milliseconds d) override { set_.sleep ? set_.sleep(d) : set_.clock->sleep(d); }
  std::int64_t wallMicros() override { return set_.clock->wallMicros(); }
  std::optional<vzhost::OutputDevice> micOutput(const std::optional<std::string>& name) override {
    return set_.micOutput ? set_.micOutput(name) : set_.sound->micOutput(name);
  }
  std::unique_ptr<vzhost::MicOutput> makeMicOutput(const vzhost::OutputDevice& device) override {
    return set_.sound->makeMicOutput(device);
  }
  std::unique_ptr<vzhost::ComputerSound> makeSound(bool testTone, int bitrate, vzhost::SoundSend send) override {
    return set_.sound->makeSound(testTone, bitrate, std::move(send));
  }
  std::string hostName() override { return set_.hostName ? set_.hostName() : set_.identity->hostName(); }
  std::optional<zuzoze::WakeInfo> wakeInfo() override {
    return set_.wakeInfo ? set_.wakeInfo() : set_.identity->wakeInfo();
  }

  const SessionEnv set_;  // the lambdas, and the system's roles for what none is set
};

inline vzhost::StreamingSession::Environment SessionEnv::made() const {
  auto roles = std::make_shared<SessionEnvRoles>(*this);
  Environment e = *this;
  e.displays = roles;
  e.clock = roles;
  e.sound = roles;
  e.identity = roles;
  return e;
}

}  // namespace vztest
