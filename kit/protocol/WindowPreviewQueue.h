#pragma once
// Paces window-picture requests: asks only for windows that are new or whose
// title changed since they were asked for, in the order of the host's list,
// with at most four requests unanswered. Sends nothing itself: each operation
// returns the ids to request now, in order. A plain value; the owner
// serialises calls.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "kit/protocol/WindowList.h"

namespace zuzoze {

class WindowPreviewQueue {
 public:
  static constexpr std::size_t maxUnanswered = 4;

  // A new window list arrived.
  std::vector<std::uint64_t> listChanged(std::span<const WindowInfo> windows);
  // A "windowPreview" for `id` arrived (the unavailable form included).
  std::vector<std::uint64_t> answered(std::uint64_t id);
  // Forgets what was asked; requests still on their way keep their places.
  void reset();

  const std::vector<std::uint64_t>& waiting() const { return waiting_; }
  const std::vector<std::uint64_t>& unanswered() const { return unanswered_; }
  const std::map<std::uint64_t, std::string>& asked() const { return asked_; }

 private:
  std::vector<std::uint64_t> next();

  std::map<std::uint64_t, std::string> asked_;
  std::vector<std::uint64_t> waiting_;
  std::vector<std::uint64_t> unanswered_;
  std::map<std::uint64_t, std::string> titles_;
};

}  // namespace zuzoze
