#pragma once
// The three tuning values every creator of a development link supplies.
#include <cstdint>

namespace zuzoze {

struct TCPLinkOptions {
  std::int64_t maxPendingVideoBytes;  // video back-pressure threshold of a session
  double pingInterval;                // seconds between a session's pings
  double connectTimeout;              // seconds a connect waits for the host's hello;
                                      // also how long a host waits for a client's hello
};

}  // namespace zuzoze
