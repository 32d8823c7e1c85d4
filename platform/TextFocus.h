#pragma once
// Whether an editable text input has the keyboard focus, followed on the accessibility bus
// (AT-SPI) by its events: nothing is polled. One thread of the process talks to the bus; each
// request to an application there is bounded by a 0.25-second time-out.
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

struct TextFocus {
  bool editable = false;
  std::string detail;  // what was seen, for the log: "entry in Notes", "push button in Files", ...
};

using TextFocusListener = std::function<void(const TextFocus&)>;

// Starts following the focus for `onAnswer`, called on the accessibility thread: soon with
// the answer now (one look through the front window), then with a fresh answer after each
// focus, editable-state or window-activation event (a burst of events counts once). The bus
// is asked for those events only while somebody follows.
std::uint64_t watchTextFocus(TextFocusListener onAnswer);

// Ends a watch without waiting for the bus: no call of its listener starts after this
// returns (one under way, which only hands the answer on, finishes first). Not from within
// a listener.
void unwatchTextFocus(std::uint64_t watch);

// The answer by a fresh look through the front window, made on the accessibility thread;
// the caller waits. What following by events replaces: kept for comparisons.
TextFocus lookForTextFocus();

}  // namespace platform
