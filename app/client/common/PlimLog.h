#pragma once
// The client role's log: one line per call, "HH:mm:ss.SSS message", on standard
// output. Callable from any thread; lines never interleave.
#include <functional>
#include <string>
#include <string_view>

namespace vzclient {

struct PlimLog {
  static void line(std::string_view message);
  // Also hands every message (without the time) to `observer`, on the calling
  // thread; for tests and the session view's log. Nothing removes it but another call.
  static void setObserver(std::function<void(const std::string&)> observer);
  // "HH:mm:ss.SSS" of the local time now.
  static std::string timeText();
};

}  // namespace vzclient
