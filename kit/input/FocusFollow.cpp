#include "kit/input/FocusFollow.h"

namespace zuzoze {

void FocusFollow::settle(std::optional<Focus> focus) {
  settled_ = focus;
  candidate_.reset();
}

std::optional<std::uint32_t> FocusFollow::observe(std::optional<Focus> focus, std::uint32_t streamed,
                                                  std::optional<double> sinceInput) {
  if (settled_ && *settled_ == focus) {
    candidate_.reset();
    return std::nullopt;
  }
  if (!candidate_ || *candidate_ != focus) {
    candidate_ = focus;
    return std::nullopt;
  }
  const bool hadSettled = settled_.has_value() && settled_->has_value();
  settled_ = focus;
  candidate_.reset();
  if (focus && hadSettled && sinceInput && *sinceInput <= followWithin && focus->display != streamed) {
    return focus->display;
  }
  return std::nullopt;
}

}  // namespace zuzoze
