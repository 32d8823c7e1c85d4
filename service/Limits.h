// Per-address limits of the service: a token bucket on upgrade attempts and counters of the
// sockets an address holds. Pure bookkeeping; the time is passed in.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

namespace vzsvc {

using Clock = std::chrono::steady_clock;

// The key an address is counted under: an IPv4 address (also IPv4-mapped) as itself, an IPv6
// address by its /64, since one IPv6 user commonly holds a whole /64.
std::string address_key(const boost::asio::ip::address& addr);

class AttemptLimiter {
 public:
  // `rate` attempts per second refill a bucket of `burst`.
  AttemptLimiter(double rate, double burst, std::size_t max_entries = 65536)
      : rate_(rate), burst_(burst), max_entries_(max_entries) {}

  // Takes one token of `key`'s bucket; false when it is empty.
  bool allow(const std::string& key, Clock::time_point now);
  std::size_t entries() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens;
    Clock::time_point at;
  };
  void prune(Clock::time_point now);

  double rate_, burst_;
  std::size_t max_entries_;
  std::unordered_map<std::string, Bucket> buckets_;
};

// How many sockets of one kind each address holds.
class Counter {
 public:
  std::size_t get(const std::string& key) const;
  void add(const std::string& key);
  void remove(const std::string& key);

 private:
  std::unordered_map<std::string, std::size_t> counts_;
};

}  // namespace vzsvc
