#pragma once
// The client's links behind one ClientLink: saved hosts of the development link
// go to the TCP link (development builds only), the others to the networking
// library's link when this build has one.
//
// Threads: as ClientLink, any thread.
#include <memory>

#include "kit/link/ClientLink.h"

namespace vzclient {

class ClientLinks final : public zuzoze::ClientLink {
 public:
  // Either may be null: hosts of that kind then fail to connect.
  ClientLinks(std::shared_ptr<zuzoze::ClientLink> library, std::shared_ptr<zuzoze::ClientLink> development)
      : library_(std::move(library)), development_(std::move(development)) {}

  std::string pairCode(const std::string& link) override;
  zuzoze::Async<zuzoze::SavedHost> pair(const std::string& link) override;
  zuzoze::Async<std::shared_ptr<zuzoze::LinkSession>> connect(const zuzoze::SavedHost& host) override;

  // Whether a text is a development link this build can use.
  bool isDevelopmentLink(const std::string& text) const;

 private:
  std::shared_ptr<zuzoze::ClientLink> library_;
  std::shared_ptr<zuzoze::ClientLink> development_;
};

}  // namespace vzclient
