#include "app/host/LinkFactory.h"

#include <unistd.h>

#include "kit/link/LinkError.h"
#include "kit/link/tcp/DevPairLink.h"
#include "kit/link/tcp/TCPHostLink.h"

namespace vzhost::LinkFactory {

using namespace zuzoze;

namespace {
// A development session may hold about a second of a fast stream in flight before it refuses
// frames; pings every second; a connection has ten seconds for its link hello.
constexpr TCPLinkOptions devLinkOptions{8'000'000, 1.0, 10.0};
}  // namespace

std::string deviceName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "Mac";
  return name;
}

std::shared_ptr<HostLink> makeHostLink(const HostOptions& options, const std::string& serviceURL) {
  (void)serviceURL;
#ifdef VUZORUD_DEV
  return TCPHostLink::make(deviceName(), options.listenPort, options.listenHost, std::nullopt, devLinkOptions);
#else
  (void)options;
  throw LinkError::serviceUnreachable("this build has no link to the rendezvous service yet");
#endif
}

std::string describe(const HostOptions& options, const std::string& serviceURL) {
#ifdef VUZORUD_DEV
  (void)serviceURL;
  return "dev TCP on " + options.listenHost + ":" + std::to_string(options.listenPort);
#else
  std::string text = "derurid via " + serviceURL;
  std::string switches;
  if (options.allowLoopback) switches = "loopback allowed";
  if (options.forceRelay) switches += (switches.empty() ? "" : ", ") + std::string("relay forced");
  if (!switches.empty()) text += " (" + switches + ")";
  return text;
#endif
}

bool isDevelopmentLink(const HostLink& link) { return dynamic_cast<const TCPHostLink*>(&link) != nullptr; }

std::optional<std::string> listeningText(const HostLink& link, const HostOptions& options) {
  auto* tcp = dynamic_cast<const TCPHostLink*>(&link);
  if (!tcp) return std::nullopt;
  auto port = tcp->boundPort();
  if (!port) return std::nullopt;
  DevPairLink text;
  text.host = options.listenHost;
  text.port = *port;
  text.name = deviceName();
  return text.string();
}

}  // namespace vzhost::LinkFactory
