#pragma once
// The library's one error type and the result type of every operation that can fail.
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace derurid {

// Every failure the library reports to the application. The order of the kinds is fixed:
// the exported interface maps them case for case.
class Error {
 public:
  enum class Kind { HostOffline, Rejected, ServiceUnreachable, TimedOut, Closed, Invalid };

  static Error host_offline() { return Error(Kind::HostOffline, {}); }
  static Error rejected(std::string reason) { return Error(Kind::Rejected, std::move(reason)); }
  static Error service_unreachable(std::string message) {
    return Error(Kind::ServiceUnreachable, std::move(message));
  }
  static Error timed_out() { return Error(Kind::TimedOut, {}); }
  static Error closed(std::string reason) { return Error(Kind::Closed, std::move(reason)); }
  static Error invalid(std::string message) { return Error(Kind::Invalid, std::move(message)); }
  // An operating-system input/output error: Invalid "I/O: " + the system's own text.
  static Error io(const std::error_code& ec) { return invalid("I/O: " + ec.message()); }

  Kind kind() const { return kind_; }
  // The reason or message; empty for the kinds without one.
  const std::string& payload() const { return payload_; }
  // The display text ("rejected by the host: room_full", "timed out", ...).
  std::string description() const;

  bool operator==(const Error&) const = default;

 private:
  Error(Kind k, std::string p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  std::string payload_;
};

// A value or an Error. Small on purpose: `ok()`, `value()`, `error()`.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return e_; }

 private:
  Error e_ = Error::timed_out();
  bool failed_ = false;
};

// How a session's packets currently travel (the exported interface's enumeration, in its order).
enum class PathKind { Relay, DirectLocal, DirectIpv6, DirectInternet, Loopback };

// A paired device as the library and its caller know it: the 64-digit id and a name.
struct PairedDevice {
  std::string device_id;
  std::string name;
  bool operator==(const PairedDevice&) const = default;
};

}  // namespace derurid
