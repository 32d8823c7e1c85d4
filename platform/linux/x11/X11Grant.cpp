// The X server's grant: nothing is asked of anyone. It stands while the display opens, and takes
// input where the server has XTest; no one but the X server's own access control can end it.
#include <X11/extensions/XTest.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "platform/linux/Handles.h"
#include "platform/linux/x11/X11Desktop.h"
#include "platform/linux/x11/XDisplay.h"

namespace platform::x11 {

namespace {

// How long a look at the display holds: the host's status asks every two seconds, capture more often.
constexpr auto kLookHolds = std::chrono::seconds(1);

class X11Grant final : public ScreenPermission {
 public:
  explicit X11Grant(std::string display) : display_(std::move(display)) {}

  void setStateFolder(const std::string&) override {}
  void setInputDevices(bool keyboard, bool pointer) override {
    std::lock_guard g(lock_);
    input_ = keyboard || pointer;
  }
  void open(bool) override {}
  void stop() override {}
  bool ensure(std::chrono::milliseconds) override { return state() == State::running; }
  State state() override { return look().opens ? State::running : State::failed; }
  bool revocable() override { return false; }
  void onEnd(std::function<bool()>) override {}
  std::string why() override {
    return look().opens ? std::string() : "This computer's X display cannot be opened";
  }
  std::size_t sharedMonitors() override { return 0; }
  std::vector<std::string> leftOut() override { return {}; }
  std::uint64_t generation() override { return look().opens ? 1 : 0; }
  bool injects() override {
    const auto l = look();
    std::lock_guard g(lock_);
    return input_ && l.xtest;
  }
  bool offersInput() override { return look().xtest; }
  bool asksTheUser() override { return false; }
  std::string desktopName() override { return "the X server"; }
  std::string means() override { return "capture through the X server (RandR, MIT-SHM), input through XTest"; }
  GrantWords words() override { return grantWords(); }

 private:
  struct Look {
    bool opens = false, xtest = false;
  };
  Look look() {
    std::lock_guard g(lock_);
    const auto now = std::chrono::steady_clock::now();
    if (looked_ && now - *looked_ < kLookHolds) return last_;
    UniqueXDisplay d{openDisplay(display_)};
    int ev, err, major, minor;
    last_ = {d != nullptr, d && XTestQueryExtension(d.get(), &ev, &err, &major, &minor)};
    looked_ = now;
    return last_;
  }

  const std::string display_;
  std::mutex lock_;
  bool input_ = true;
  std::optional<std::chrono::steady_clock::time_point> looked_;
  Look last_;
};

}  // namespace

GrantWords grantWords() {
  GrantWords w;
  w.refusal = "This computer's X display cannot be opened";
  w.screenNeeds = "an X display this program can open (DISPLAY and its authority)";
  w.inputNeeds = "the X display's XTEST extension";
  w.screenGiven = "The X display opens; nothing is asked on X11";
  w.inputGiven = "Posted through the X server's XTEST extension; nothing is asked on X11";
  w.standsAgain = "the X display opens again";
  return w;
}

std::shared_ptr<ScreenPermission> grant(const std::string& display) { return std::make_shared<X11Grant>(display); }

}  // namespace platform::x11
