#pragma once
// A grant a test sets by hand: its state, what it allows and how the desktop words it. open()
// and stop() are counted; end() ends a standing grant as the desktop's Stop does.
#include <mutex>

#include "platform/ScreenPermission.h"

namespace platform {

class FakeScreenPermission final : public ScreenPermission {
 public:
  struct Settings {
    State state = State::running;
    bool injects = true;
    bool offersInput = true;
    bool asksTheUser = false;
    bool revocable = false;
    std::string why;
    std::size_t monitors = 1;
    std::vector<std::string> leftOut;
    std::string desktopName = "the test desktop";
    GrantWords words;
  };
  FakeScreenPermission() = default;
  explicit FakeScreenPermission(Settings settings) : s_(std::move(settings)) {}

  // Changes what it answers from now on.
  void set(const std::function<void(Settings&)>& change) {
    std::lock_guard g(lock_);
    change(s_);
  }
  // The desktop ends a standing grant: stopped, with its listeners told.
  void end(const std::string& why = "the desktop ended the sharing") {
    std::vector<std::function<bool()>> listeners;
    {
      std::lock_guard g(lock_);
      if (s_.state != State::running) return;
      s_.state = State::stopped, s_.why = why;
      listeners.swap(ended_);
    }
    for (auto& l : listeners)
      if (l()) onEnd(std::move(l));
  }
  int opened() {
    std::lock_guard g(lock_);
    return opened_;
  }
  int stopped() {
    std::lock_guard g(lock_);
    return stopped_;
  }
  // The devices the last setInputDevices asked for: keyboard, pointer.
  std::pair<bool, bool> devices() {
    std::lock_guard g(lock_);
    return devices_;
  }

  void setStateFolder(const std::string&) override {}
  void setInputDevices(bool keyboard, bool pointer) override {
    std::lock_guard g(lock_);
    devices_ = {keyboard, pointer};
  }
  void open(bool) override {
    std::lock_guard g(lock_);
    ++opened_;
  }
  void stop() override {
    {
      std::lock_guard g(lock_);
      ++stopped_;
    }
    end("the host's user stopped the sharing");
  }
  bool ensure(std::chrono::milliseconds) override { return state() == State::running; }
  State state() override { return get().state; }
  bool revocable() override { return get().revocable; }
  void onEnd(std::function<bool()> ended) override {
    std::lock_guard g(lock_);
    ended_.push_back(std::move(ended));
  }
  std::string why() override { return get().why; }
  std::size_t sharedMonitors() override { return get().state == State::running ? get().monitors : 0; }
  std::vector<std::string> leftOut() override { return get().leftOut; }
  std::uint64_t generation() override { return get().state == State::running ? 1 : 0; }
  bool injects() override {
    const auto s = get();
    return s.state == State::running && s.injects;
  }
  bool offersInput() override { return get().offersInput; }
  bool asksTheUser() override { return get().asksTheUser; }
  std::string desktopName() override { return get().desktopName; }
  std::string means() override { return "a test's grant"; }
  GrantWords words() override { return get().words; }

 private:
  Settings get() {
    std::lock_guard g(lock_);
    return s_;
  }
  std::mutex lock_;
  Settings s_;
  int opened_ = 0, stopped_ = 0;
  std::pair<bool, bool> devices_{true, true};
  std::vector<std::function<bool()>> ended_;
};

}  // namespace platform
