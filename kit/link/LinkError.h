#pragma once
// The error of every failing link operation, with its user-facing texts.
#include <exception>
#include <string>

namespace zuzoze {

class LinkError : public std::exception {
 public:
  enum class Kind {
    notPaired,
    serviceUnreachable,
    closed,
    invalidLink,
    protocolError,
    hostOffline,
    timedOut,
    pairingDenied,
    pairingTimedOut,
  };

  static LinkError notPaired(std::string text) { return {Kind::notPaired, std::move(text)}; }
  static LinkError serviceUnreachable(std::string text) { return {Kind::serviceUnreachable, std::move(text)}; }
  static LinkError closed(std::string text) { return {Kind::closed, std::move(text)}; }
  static LinkError invalidLink(std::string text) { return {Kind::invalidLink, std::move(text)}; }
  static LinkError protocolError(std::string text) { return {Kind::protocolError, std::move(text)}; }
  static LinkError hostOffline() { return {Kind::hostOffline, {}}; }
  static LinkError timedOut() { return {Kind::timedOut, {}}; }
  static LinkError pairingDenied() { return {Kind::pairingDenied, {}}; }
  static LinkError pairingTimedOut() { return {Kind::pairingTimedOut, {}}; }

  Kind kind() const { return kind_; }
  // The detail of the first five kinds; empty for the others.
  const std::string& text() const { return text_; }
  // The text shown to the user.
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  bool operator==(const LinkError& o) const { return kind_ == o.kind_ && text_ == o.text_; }

 private:
  LinkError(Kind kind, std::string text);

  Kind kind_;
  std::string text_;
  std::string description_;
};

// The user-facing text of a failure caught as an exception_ptr: a LinkError's description,
// another exception's what(), or "unknown error".
std::string errorText(const std::exception_ptr& error);

}  // namespace zuzoze
