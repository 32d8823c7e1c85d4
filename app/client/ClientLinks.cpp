#include "app/client/ClientLinks.h"

#include "kit/link/LinkError.h"
#include "kit/link/tcp/DevPairLink.h"

namespace vzclient {

using namespace zuzoze;

namespace {
LinkError missing() { return LinkError::serviceUnreachable("this build has no link for that host"); }
}  // namespace

bool ClientLinks::isDevelopmentLink(const std::string& text) const {
  return development_ && DevPairLink::parse(text).has_value();
}

std::string ClientLinks::pairCode(const std::string& link) {
  if (isDevelopmentLink(link)) return development_->pairCode(link);
  if (!library_) throw missing();
  return library_->pairCode(link);
}

Async<SavedHost> ClientLinks::pair(const std::string& link) {
  if (isDevelopmentLink(link)) return development_->pair(link);
  if (!library_) return Async<SavedHost>::failed(missing());
  return library_->pair(link);
}

Async<std::shared_ptr<LinkSession>> ClientLinks::connect(const SavedHost& host) {
  auto& link = host.kind == SavedHost::Kind::devTCP ? development_ : library_;
  if (!link) return Async<std::shared_ptr<LinkSession>>::failed(missing());
  return link->connect(host);
}

}  // namespace vzclient
