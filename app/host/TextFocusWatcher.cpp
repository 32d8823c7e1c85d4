#include "app/host/TextFocusWatcher.h"

#include <chrono>

#include "app/host/HostLog.h"
#include "platform/TextFocus.h"

namespace vzhost {

TextFocusWatcher::TextFocusWatcher() : TextFocusWatcher(&TextFocusWatcher::focusedTextInput, Timing{}) {}

TextFocusWatcher::TextFocusWatcher(Check check, Timing timing) : check_(std::move(check)), timing_(timing) {}

TextFocusWatcher::~TextFocusWatcher() { stop(); }

std::pair<bool, std::string> TextFocusWatcher::focusedTextInput() {
  auto focus = platform::focusedTextInput();
  return {focus.editable, focus.detail};
}

void TextFocusWatcher::start(std::function<void(bool)> onChange) {
  stop();
  {
    std::lock_guard g(lock_);
    stopping_ = false;
  }
  last_.reset();
  thread_ = std::thread([this, onChange = std::move(onChange)] { run(onChange); });
}

void TextFocusWatcher::stop() {
  {
    std::lock_guard g(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();  // a poll under way finishes first
}

void TextFocusWatcher::run(std::function<void(bool)> onChange) {
  auto due = std::chrono::steady_clock::now() + std::chrono::duration<double>(timing_.first);
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(timing_.period));
  for (;;) {
    {
      std::unique_lock l(lock_);
      if (wake_.wait_until(l, due, [&] { return stopping_; })) return;
    }
    poll(onChange);
    // A slow poll delays the next one rather than piling polls up.
    due += period;
    if (const auto now = std::chrono::steady_clock::now(); due < now) due = now + period;
  }
}

void TextFocusWatcher::poll(const std::function<void(bool)>& onChange) {
  auto [answer, detail] = check_();
  if (last_ == answer) return;
  last_ = answer;
  hostLog(std::string("focus: ") + (answer ? "text input" : "no text input") + " (" + detail + ")");
  if (onChange) onChange(answer);
}

}  // namespace vzhost
