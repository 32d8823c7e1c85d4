#pragma once
// Tells whether an editable text input on the host has the keyboard focus: polls the
// accessibility bus a few times a second on a thread of its own and reports each change of
// the answer (the streaming session turns it into "textFocus"). One per streaming session.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace vzhost {

class TextFocusWatcher {
 public:
  // The answer and what was seen, for the log.
  using Check = std::function<std::pair<bool, std::string>()>;
  struct Timing {
    double first = 0.2;    // seconds from start to the first poll
    double period = 0.25;  // seconds between polls
  };

  TextFocusWatcher();  // the accessibility bus, at the usual pace
  TextFocusWatcher(Check check, Timing timing);
  ~TextFocusWatcher();
  TextFocusWatcher(const TextFocusWatcher&) = delete;
  TextFocusWatcher& operator=(const TextFocusWatcher&) = delete;

  // Starts polling, replacing an earlier polling; the first poll after every start reports.
  // `onChange` is called on the watcher's thread.
  void start(std::function<void(bool)> onChange);
  // Ends polling; no callback comes after it returns. Not from within onChange.
  void stop();

  // The check of the accessibility bus.
  static std::pair<bool, std::string> focusedTextInput();

 private:
  void run(std::function<void(bool)> onChange);
  void poll(const std::function<void(bool)>& onChange);

  const Check check_;
  const Timing timing_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::optional<bool> last_;  // the answer last reported; empty after each start (watcher thread)
  std::thread thread_;
};

}  // namespace vzhost
