#include "link-bindings/ZuzOzeLink/KuvClientLink.h"

#include "kit/link/LinkError.h"
#include "link-bindings/ZuzOzeLink/LinkErrorMapping.h"

namespace zuzoze {

namespace {
Async<std::shared_ptr<DerUrid::SessionProtocol>> libraryConnect(DerUrid::ClientConfig config,
                                                                std::shared_ptr<DerUrid::SessionDelegate> delegate) {
  Promise<std::shared_ptr<DerUrid::SessionProtocol>> p;
  DerUrid::connect(std::move(config), std::move(delegate)).onComplete([p](const Async<DerUrid::Session>& a) mutable {
    try {
      p.resolve(std::make_shared<DerUrid::Session>(a.get()));
    } catch (...) {
      p.reject(std::current_exception());
    }
  });
  return p.async();
}

SavedHost savedHostFor(const DerUrid::PairLink& link, const std::string& name) {
  SavedHost h;
  h.id = link.hostId;
  h.name = name;
  h.kind = SavedHost::Kind::kuv;
  h.address = link.hostId;
  h.serviceURL = link.serviceUrl;
  return h;
}
}  // namespace

KuvClientLink::KuvClientLink(std::string deviceName, Bytes identitySecret, bool allowLoopback, bool forceRelay,
                             double pendingLifetime, Connector connector, Clock clock,
                             std::chrono::milliseconds closeGrace)
    : deviceName_(std::move(deviceName)),
      identitySecret_(std::move(identitySecret)),
      pendingLifetime_(pendingLifetime),
      connector_(connector ? std::move(connector) : Connector(&libraryConnect)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      closeGrace_(closeGrace) {
  state_->allowLoopback = allowLoopback;
  state_->forceRelay = forceRelay;
}

bool KuvClientLink::allowLoopback() const {
  std::lock_guard lock(state_->mutex);
  return state_->allowLoopback;
}
void KuvClientLink::setAllowLoopback(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->allowLoopback = on;
}
bool KuvClientLink::forceRelay() const {
  std::lock_guard lock(state_->mutex);
  return state_->forceRelay;
}
void KuvClientLink::setForceRelay(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->forceRelay = on;
}

std::optional<std::string> KuvClientLink::deviceID() const {
  try {
    return DerUrid::deviceId(identitySecret_);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

DerUrid::PairLink KuvClientLink::parse(const std::string& link) {
  try {
    return DerUrid::parsePairLink(link);
  } catch (const std::exception& e) {
    throw linkErrorMapping(e);
  }
}

SavedHost KuvClientLink::savedHost(const std::string& pairingLink) {
  const auto link = parse(pairingLink);
  return savedHostFor(link, link.hostName);
}

std::string KuvClientLink::pairCode(const std::string& link) {
  const auto parsed = parse(link);
  try {
    return DerUrid::pairCode(parsed.hostId, DerUrid::deviceId(identitySecret_));
  } catch (const std::exception& e) {
    throw linkErrorMapping(e);
  }
}

Async<std::shared_ptr<DerUridSession>> KuvClientLink::open(const std::string& serviceURL, const std::string& hostID,
                                                           std::optional<Bytes> pairSecret) {
  DerUrid::ClientConfig config;
  {
    std::lock_guard lock(state_->mutex);
    config.allowLoopback = state_->allowLoopback;
    config.forceRelay = state_->forceRelay;
  }
  config.serviceUrl = serviceURL;
  config.identitySecret = identitySecret_;
  config.deviceName = deviceName_;
  config.hostId = hostID;
  config.pairSecret = std::move(pairSecret);
  auto sink = std::make_shared<SessionEventSink>();
  Promise<std::shared_ptr<DerUridSession>> opened;
  connector_(std::move(config), sink)
      .onComplete([opened, sink, grace = closeGrace_](const Async<std::shared_ptr<DerUrid::SessionProtocol>>& a) mutable {
        try {
          opened.resolve(std::make_shared<DerUridSession>(a.get(), sink, grace));
        } catch (...) {
          opened.reject(linkErrorMapping(std::current_exception()));
        }
      });
  return opened.async();
}

Async<SavedHost> KuvClientLink::pair(const std::string& link) {
  DerUrid::PairLink parsed;
  try {
    parsed = parse(link);
  } catch (...) {
    return Async<SavedHost>::failed(std::current_exception());
  }
  Promise<SavedHost> paired;
  open(parsed.serviceUrl, parsed.hostId, parsed.secret)
      .onComplete([paired, parsed, state = state_, clock = clock_](
                      const Async<std::shared_ptr<DerUridSession>>& a) mutable {
        std::shared_ptr<DerUridSession> session;
        try {
          session = a.get();
        } catch (const LinkError& e) {
          // Nobody approved in time on the host.
          paired.reject(e.kind() == LinkError::Kind::timedOut ? LinkError::pairingTimedOut() : e);
          return;
        } catch (...) {
          paired.reject(linkErrorMapping(std::current_exception()));
          return;
        }
        const auto name = session->peerName().empty() ? parsed.hostName : session->peerName();
        std::optional<Pending> old;
        {
          std::lock_guard lock(state->mutex);
          old = std::exchange(state->pending, Pending{parsed.hostId, session, clock()});
        }
        if (old) old->session->close();
        paired.resolve(savedHostFor(parsed, name));
      });
  return paired.async();
}

std::shared_ptr<DerUridSession> KuvClientLink::takePending(const std::string& hostID) {
  std::optional<Pending> taken;
  {
    std::lock_guard lock(state_->mutex);
    taken = std::exchange(state_->pending, std::nullopt);
  }
  if (!taken) return nullptr;
  const std::chrono::duration<double> age = clock_() - taken->created;
  if (taken->hostID == hostID && !taken->session->sink()->finished() && age.count() < pendingLifetime_)
    return taken->session;
  taken->session->close();
  return nullptr;
}

Async<std::shared_ptr<LinkSession>> KuvClientLink::connect(const SavedHost& host) {
  using Result = std::shared_ptr<LinkSession>;
  if (host.kind != SavedHost::Kind::kuv) return Async<Result>::failed(LinkError::invalidLink("not a Kuv Plim host"));
  if (!host.serviceURL || host.serviceURL->empty())
    return Async<Result>::failed(LinkError::invalidLink("the saved host has no service URL; pair again"));
  if (auto reused = takePending(host.address)) return Async<Result>::ready(reused);
  Promise<Result> connected;
  open(*host.serviceURL, host.address, std::nullopt)
      .onComplete([connected](const Async<std::shared_ptr<DerUridSession>>& a) mutable {
        try {
          connected.resolve(a.get());
        } catch (...) {
          connected.reject(std::current_exception());
        }
      });
  return connected.async();
}

}  // namespace zuzoze
