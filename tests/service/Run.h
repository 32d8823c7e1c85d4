// Runs one task on the library's runtime and waits for its result, for tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>

#include "link/src/rt.h"
#include "link/src/util.h"

namespace vztest {

template <class T>
T run(derurid::rt::Task<T> t, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto f = boost::asio::co_spawn(derurid::rt::make_strand(), std::move(t), boost::asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("test task timed out");
  return f.get();
}

inline std::uint64_t now_s() { return derurid::util::now_ms() / 1000; }

}  // namespace vztest
