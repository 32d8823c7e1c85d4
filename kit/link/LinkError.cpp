#include "kit/link/LinkError.h"

namespace zuzoze {

namespace {
std::string describe(LinkError::Kind kind, const std::string& text) {
  switch (kind) {
    case LinkError::Kind::notPaired: return "Not paired: " + text;
    case LinkError::Kind::serviceUnreachable: return "Service unreachable: " + text;
    case LinkError::Kind::closed: return "Closed: " + text;
    case LinkError::Kind::invalidLink: return "Invalid link: " + text;
    case LinkError::Kind::protocolError: return "Protocol error: " + text;
    case LinkError::Kind::hostOffline: return "The computer is offline.";
    case LinkError::Kind::timedOut: return "Timed out.";
    case LinkError::Kind::pairingDenied: return "The pairing was denied on the host.";
    case LinkError::Kind::pairingTimedOut:
      return "Nobody approved the pairing on the host in time. Show a new pairing code and try again.";
  }
  return {};
}
}  // namespace

LinkError::LinkError(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)), description_(describe(kind_, text_)) {}

std::string errorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();  // a LinkError's what() is its description
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace zuzoze
