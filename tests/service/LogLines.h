// Waiting for a condition, and the library's log lines of one target captured for a test.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "link/src/log.h"
#include "tests/support/Wait.h"

namespace vztest {

class LogLines : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lk(mutex_);
    return all_;
  }
  // Whether a line with this text is logged (within the limit), after the first `from`
  // characters of what was captured (`text().size()` taken earlier: a line that came since).
  bool has(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(10), std::size_t from = 0) {
    return waitUntil([&] { return text().find(line, from) != std::string::npos; }, limit);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    all_.append(m.payload.data(), m.payload.size());
    all_ += '\n';
  }
  void flush_() override {}

 private:
  std::string all_;
};

// Turns the target's log on at debug level and captures it. Call before the target logs.
inline std::shared_ptr<LogLines> capture_log(const std::string& target) {
  auto lines = std::make_shared<LogLines>();
  derurid::log::set_filter(target + "=debug");
  derurid::log::get(target)->sinks().push_back(lines);
  return lines;
}

}  // namespace vztest
