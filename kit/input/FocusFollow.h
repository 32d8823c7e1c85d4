#pragma once
// Lets the host's stream follow the user's focus across displays: a change of
// the focused window moves the stream only when two polls in a row agree, the
// client's own input was recent, and the focus landed on another display.
//
// The client's own choice of display wins over a change already under way: after
// a pick, a change is followed only once both an input of the client and a poll
// that saw the focus unchanged have come after the pick, and the change was first
// seen after both. What an earlier click set going is settled on, not followed.
#include <cstdint>
#include <optional>

namespace zuzoze {

class FocusFollow {
 public:
  struct Focus {
    std::uint64_t window = 0;
    std::uint32_t display = 0;
    bool operator==(const Focus&) const = default;
  };
  // Outer nothing: not yet known; inner nothing: known to be no focused window.
  using Seen = std::optional<std::optional<Focus>>;

  // The longest time since the client's last input for which a change is followed.
  static constexpr double followWithin = 2.0;

  // Records `focus` as accepted without moving the stream.
  void settle(std::optional<Focus> focus);
  // The display to switch the stream to, or nothing. `sinceInput` is seconds
  // since the client's last input, nothing when there was none.
  std::optional<std::uint32_t> observe(std::optional<Focus> focus, std::uint32_t streamed,
                                       std::optional<double> sinceInput);
  // The client picked the display to stream: the change waiting to be confirmed is dropped.
  void pick();
  // A key, click or gesture of the client.
  void input();

  const Seen& settled() const { return settled_; }
  const Seen& candidate() const { return candidate_; }

 private:
  void steady();

  Seen settled_;
  Seen candidate_;
  bool candidateFollowable_ = true;  // first seen while no pick held following back
  bool held_ = false;                // a pick holds following back
  bool inputSincePick_ = false, steadySincePick_ = false;
};

}  // namespace zuzoze
