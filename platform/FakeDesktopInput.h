#pragma once
// A recording stand-in for DesktopInput: what would have been posted, as text lines.
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kit/input/X11Keys.h"
#include "platform/DesktopScreen.h"

namespace platform {

class FakeDesktopInput final : public DesktopInput {
 public:
  struct Log {
    std::mutex lock;
    std::vector<std::string> events;  // "move 10 20", "button 1 down", "key 4 up", "type abc"
    std::map<int, bool> held;         // keys held by the "server", by HID usage
    std::pair<int, int> pointer{0, 0};
    std::u32string noKeyFor;  // characters type() leaves out, as a layout without them would
    std::u32string untyped;
    std::size_t refused = 0;   // inputs the "desktop" refused, until taken
    std::string refusedWhy;    // its reason
    std::size_t unanswered = 0;  // inputs it left without an answer in time, until taken
    std::string unansweredWhy;
    bool unchecked = false;    // its layout could not be read
    std::vector<std::string> take() {
      std::lock_guard g(lock);
      return std::exchange(events, {});
    }
  };
  explicit FakeDesktopInput(std::shared_ptr<Log> log) : log_(std::move(log)) {}

  void moveTo(int x, int y) override {
    std::lock_guard g(log_->lock);
    log_->pointer = {x, y};
    log_->events.push_back("move " + std::to_string(x) + " " + std::to_string(y));
  }
  // Logged by number: 1 left, 2 middle, 3 right, 4 to 7 the wheel's, 8 back, 9 forward.
  void button(PointerButton button, bool down) override {
    add("button " + std::to_string(int(button)) + (down ? " down" : " up"));
  }
  // Its keys are numbered by usage, so the lines read as the client sent them; a usage has a key
  // where the X11 keymap has one.
  std::optional<DesktopKey> keyAt(int usage) const override {
    if (!zuzoze::X11Keys::keycode(usage)) return std::nullopt;
    return DesktopKey{usage};
  }
  void key(DesktopKey key, bool down) override {
    std::lock_guard g(log_->lock);
    log_->held[key.code] = down;
    log_->events.push_back("key " + std::to_string(key.code) + (down ? " down" : " up"));
  }
  void type(const std::u32string& text) override {
    std::string utf8;
    for (char32_t c : text) {
      if (std::lock_guard g(log_->lock); log_->noKeyFor.find(c) != std::u32string::npos) {
        log_->untyped += c;
        continue;
      }
      if (c < 0x80) utf8 += char(c);
      else utf8 += "U+" + std::to_string(unsigned(c));
    }
    add("type " + utf8);
  }
  std::u32string untyped() override {
    std::lock_guard g(log_->lock);
    return std::exchange(log_->untyped, {});
  }
  void flush() override {}
  std::size_t refused(std::string* why) override {
    std::lock_guard g(log_->lock);
    if (why) *why = log_->refusedWhy;
    return std::exchange(log_->refused, 0);
  }
  std::size_t unanswered(std::string* why) override {
    std::lock_guard g(log_->lock);
    if (why) *why = log_->unansweredWhy;
    return std::exchange(log_->unanswered, 0);
  }
  bool typedUnchecked() override {
    std::lock_guard g(log_->lock);
    return log_->unchecked;
  }
  std::optional<std::pair<int, int>> pointer() override {
    std::lock_guard g(log_->lock);
    return log_->pointer;
  }
  bool keyHeld(DesktopKey key) override {
    std::lock_guard g(log_->lock);
    return log_->held[key.code];
  }

 private:
  void add(std::string line) {
    std::lock_guard g(log_->lock);
    log_->events.push_back(std::move(line));
  }
  std::shared_ptr<Log> log_;
};

}  // namespace platform
