#include "link-bindings/ZuzOzeLink/LinkErrorMapping.h"

#include "link-bindings/DerUrid/DerUrid.h"

namespace zuzoze {

std::string describeRejection(const std::string& reason) {
  if (reason == "not_paired") return "this device is not paired with the host (not_paired)";
  // The secret of the pasted link no longer matches: most often a link from an earlier pairing.
  if (reason == "bad_pairing") return "the pairing link was not accepted; it may be an old one: show a new pairing code (bad_pairing)";
  if (reason == "pairing_closed") return "pairing is closed on the host; show a new pairing code (pairing_closed)";
  if (reason == "pairing_contested")
    return "another device tried to use this pairing link, so it was cancelled; start pairing again "
           "(pairing_contested)";
  if (reason == "no_session") return "the host has no session to resume (no_session)";
  if (reason == "kicked") return "the host sent this device away (kicked)";
  return reason;
}

namespace {
LinkError fromLibrary(const DerUrid::LinkError& e) {
  using K = DerUrid::LinkError::Kind;
  switch (e.kind()) {
    case K::Rejected:
      if (e.payload() == "room_full")
        return LinkError::serviceUnreachable("the host has too many devices connected (room_full)");
      if (e.payload() == "pairing_denied") return LinkError::pairingDenied();
      if (e.payload() == "pairing_timeout") return LinkError::pairingTimedOut();
      return LinkError::notPaired(describeRejection(e.payload()));
    case K::ServiceUnreachable: return LinkError::serviceUnreachable(e.payload());
    case K::Closed: return LinkError::closed(e.payload());
    case K::Invalid: return LinkError::invalidLink(e.payload());
    case K::HostOffline: return LinkError::hostOffline();
    case K::TimedOut: return LinkError::timedOut();
  }
  return LinkError::closed(e.description());
}
}  // namespace

LinkError linkErrorMapping(const std::exception& error) {
  if (auto* kit = dynamic_cast<const LinkError*>(&error)) return *kit;
  if (auto* lib = dynamic_cast<const DerUrid::LinkError*>(&error)) return fromLibrary(*lib);
  return LinkError::closed(error.what());
}

LinkError linkErrorMapping(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return linkErrorMapping(e);
  } catch (...) {
    return LinkError::closed("an unknown failure");
  }
}

}  // namespace zuzoze
