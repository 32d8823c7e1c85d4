#pragma once
// HTTP GET for the update feed over libcurl. One transfer object is one "session":
// the manifest and its signature share its connection; nothing is cached or kept
// beyond it (no cookies, no cache). Not thread-safe: one thread uses it at a time.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace zuzoze {

// A transfer that failed below HTTP (no connection, time-out, TLS, a refused redirect
// target …); its description is the transfer library's own text.
class UpdateTransferError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FeedTransfer {
 public:
  FeedTransfer();
  ~FeedTransfer();
  FeedTransfer(const FeedTransfer&) = delete;
  FeedTransfer& operator=(const FeedTransfer&) = delete;

  // Fetches `url` and returns the final HTTP status. Redirects are followed only to
  // https, or to plain http on this computer; a refused one ends the fetch with its 3xx
  // status. The body of a 200 answer goes to `sink` chunk by chunk; `sink` returns false
  // to stop the transfer early (the status is still returned). The time-out is an idle
  // one: for the connection, then for each pause between bytes. Throws
  // UpdateTransferError when no HTTP answer arrived.
  int get(const std::string& url, std::chrono::seconds idleTimeout,
          const std::function<bool(const char* data, std::size_t size)>& sink);

 private:
  void* curl_;
};

}  // namespace zuzoze
