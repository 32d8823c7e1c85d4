#include "kit/input/FocusFollow.h"

namespace zuzoze {

void FocusFollow::settle(std::optional<Focus> focus) {
  settled_ = focus;
  candidate_.reset();
  steady();
}

void FocusFollow::pick() {
  candidate_.reset();
  held_ = true;
  inputSincePick_ = steadySincePick_ = false;
}

void FocusFollow::input() {
  inputSincePick_ = true;
  held_ = held_ && !steadySincePick_;
}

// The focus was seen as settled: whatever changes from here began after this look.
void FocusFollow::steady() {
  steadySincePick_ = true;
  held_ = held_ && !inputSincePick_;
}

std::optional<std::uint32_t> FocusFollow::observe(std::optional<Focus> focus, std::uint32_t streamed,
                                                  std::optional<double> sinceInput) {
  if (settled_ && *settled_ == focus) {
    candidate_.reset();
    steady();
    return std::nullopt;
  }
  if (!candidate_ || *candidate_ != focus) {
    candidate_ = focus;
    candidateFollowable_ = !held_;
    return std::nullopt;
  }
  const bool hadSettled = settled_.has_value() && settled_->has_value();
  settled_ = focus;
  candidate_.reset();
  if (focus && hadSettled && candidateFollowable_ && sinceInput && *sinceInput <= followWithin &&
      focus->display != streamed) {
    return focus->display;
  }
  return std::nullopt;
}

}  // namespace zuzoze
