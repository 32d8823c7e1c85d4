#include "app/host/LinkFactory.h"
#include "BuildConfig.h"

#include <unistd.h>

#include "app/host/pairing/HostKeychain.h"
#include "app/host/common/HostLog.h"
#include "kit/link/LinkError.h"
#include "link-bindings/ZuzOzeLink/KuvHostLink.h"
#ifdef VUZORUD_DEV
#include "kit/link/tcp/DevPairLink.h"
#include "kit/link/tcp/TCPHostLink.h"
#endif

namespace vzhost::LinkFactory {

using namespace zuzoze;

#ifdef VUZORUD_DEV
namespace {
// A development session may hold about a second of a fast stream in flight before it refuses
// frames; pings every second; a connection has ten seconds for its link hello.
constexpr TCPLinkOptions devLinkOptions{8'000'000, 1.0, 10.0};
}  // namespace
#endif

std::string deviceName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return "computer";
  return name;
}

std::shared_ptr<HostLink> makeHostLink(const HostOptions& options, const std::string& serviceURL) {
#ifdef VUZORUD_DEV
  if (options.useDevLink)
    return TCPHostLink::make(deviceName(), options.listenPort, options.listenHost, std::nullopt, devLinkOptions);
#endif
  auto& keychain = HostKeychain::shared();
  KuvHostLinkConfiguration c;
  c.serviceURL = serviceURL;
  c.identitySecret = keychain.identitySecret();
  c.deviceName = deviceName();
  c.paired = keychain.pairedDevices();
  c.allowLoopback = options.allowLoopback;
  c.forceRelay = options.forceRelay;
#ifdef VUZORUD_DEV
  // Only a development build's option approves pairings by itself (for tests).
  c.autoApprovePairing = options.autoApprovePairing;
#else
  c.autoApprovePairing = false;  // the owner approves every pairing
#endif
  c.keepOlderSessions = true;
  return KuvHostLink::make(std::move(c), [](const std::vector<PairedPeer>& list) {
    HostKeychain::shared().setPairedDevices(list);
    std::string names;
    for (const auto& p : list) names += (names.empty() ? "" : ", ") + p.name;
    HostLog::shared().log("pairing: " + std::to_string(list.size()) + " paired device(s) saved: " + names);
  });
}

std::string describe(const HostOptions& options, const std::string& serviceURL) {
#ifdef VUZORUD_DEV
  if (options.useDevLink) return "dev TCP on " + options.listenHost + ":" + std::to_string(options.listenPort);
#endif
  std::string text = "derurid via " + serviceURL;
  std::string switches;
  if (options.allowLoopback) switches = "loopback allowed";
  if (options.forceRelay) switches += (switches.empty() ? "" : ", ") + std::string("relay forced");
  if (!switches.empty()) text += " (" + switches + ")";
  return text;
}

#ifdef VUZORUD_DEV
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
#else
bool isDevelopmentLink(const HostLink&) { return false; }

std::optional<std::string> listeningText(const HostLink&, const HostOptions&) { return std::nullopt; }
#endif

}  // namespace vzhost::LinkFactory
