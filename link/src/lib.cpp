#include "link/src/lib.h"

namespace derurid {

std::string Error::description() const {
  switch (kind_) {
    case Kind::HostOffline: return "the host is offline";
    case Kind::Rejected: return "rejected by the host: " + payload_;
    case Kind::ServiceUnreachable: return "the service is unreachable: " + payload_;
    case Kind::TimedOut: return "timed out";
    case Kind::Closed: return "closed: " + payload_;
    case Kind::Invalid: return "invalid: " + payload_;
  }
  return "invalid: " + payload_;
}

}  // namespace derurid
