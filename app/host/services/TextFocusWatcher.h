#pragma once
// Tells whether an editable text input on the host has the keyboard focus: follows the
// accessibility bus's focus events and reports each change of the answer (the streaming
// session turns it into "textFocus"). One per streaming session.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vzhost {

class TextFocusWatcher {
 public:
  // The answer and what was seen, for the log.
  using Answer = std::pair<bool, std::string>;
  // Where answers come from: `follow` starts handing answers to a callback (on a thread of
  // the source's) and gives an id; `unfollow` ends that without waiting for the source, and
  // no call of the callback starts after it returns.
  struct Source {
    std::function<std::uint64_t(std::function<void(const Answer&)>)> follow;
    std::function<void(std::uint64_t)> unfollow;
  };

  TextFocusWatcher();  // the accessibility bus
  explicit TextFocusWatcher(Source source);
  ~TextFocusWatcher();
  TextFocusWatcher(const TextFocusWatcher&) = delete;
  TextFocusWatcher& operator=(const TextFocusWatcher&) = delete;

  // Starts watching, replacing an earlier watch; the first answer after every start is
  // reported. `onChange` is called on the source's thread.
  void start(std::function<void(bool)> onChange);
  // Ends watching at once, without waiting for the bus; no callback comes after it returns.
  // Not from within onChange.
  void stop();

 private:
  void report(const Answer& answer);

  const Source source_;
  std::mutex lock_;
  std::optional<std::uint64_t> watch_;
  std::function<void(bool)> onChange_;
  std::optional<bool> last_;  // the answer last reported; empty after each start
};

}  // namespace vzhost
