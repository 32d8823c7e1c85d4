#pragma once
// The client end of the development link: reads a development link text into a
// saved host without any traffic, and connects to a saved development host.
//
// Threads: every operation may be called from any thread; `connect` completes on
// the link's I/O thread.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "kit/link/ClientLink.h"
#include "kit/link/tcp/DevPairLink.h"
#include "kit/link/tcp/IoRuntime.h"
#include "kit/link/tcp/TCPLinkOptions.h"

namespace zuzoze {

class TCPClientLink final : public ClientLink {
 public:
  TCPClientLink(std::string deviceName, TCPLinkOptions options, std::shared_ptr<IoRuntime> runtime = nullptr);

  // Empty: the development link has no code to compare.
  std::string pairCode(const std::string& link) override;
  Async<SavedHost> pair(const std::string& link) override;
  // The session once the host said hello; `hostOffline` when the host refuses or
  // cannot be reached or resolved, `timedOut` after `connectTimeout` seconds.
  Async<std::shared_ptr<LinkSession>> connect(const SavedHost& host) override;

  static SavedHost savedHost(const DevPairLink& link);
  // "host:port", "[v6]:port" or "v6:port" (the last colon counts); throws
  // LinkError::invalidLink("bad address …").
  static std::pair<std::string, std::uint16_t> split(const std::string& address);

 private:
  const std::string deviceName_;
  const TCPLinkOptions options_;
  const std::shared_ptr<IoRuntime> runtime_;
};

}  // namespace zuzoze
