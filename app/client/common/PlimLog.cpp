#include "app/client/common/PlimLog.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace vzclient {
namespace {

std::mutex observerLock;
std::function<void(const std::string&)> observerFunction;

}  // namespace

std::string PlimLog::timeText() {
  auto now = std::chrono::system_clock::now();
  auto t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&t, &local);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms));
  return text;
}

void PlimLog::line(std::string_view message) {
  static std::once_flag once;
  std::call_once(once, [] { std::setvbuf(stdout, nullptr, _IOLBF, 0); });
  std::string text = timeText() + " " + std::string(message) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);  // one locked write per line
  std::function<void(const std::string&)> observer;
  {
    std::lock_guard lock(observerLock);
    observer = observerFunction;
  }
  if (observer) observer(std::string(message));
}

void PlimLog::setObserver(std::function<void(const std::string&)> observer) {
  std::lock_guard lock(observerLock);
  observerFunction = std::move(observer);
}

}  // namespace vzclient
