#pragma once
#include <optional>
#include <string>

#include "kit/protocol/ClipboardContent.h"

namespace zuzoze {

// Keeps text taken from the peer from being sent straight back when the
// local clipboard watcher sees it appear. One per session and end; called
// from the owner's thread only.
class ClipboardSync {
 public:
  // Text from the peer: what to put into the local clipboard, or nothing when
  // it is over the limit.
  std::optional<std::string> receive(const ClipboardContent& content);
  // The local clipboard now holds `text`: what to send to the peer, if anything.
  std::optional<ClipboardContent> localChange(const std::string& text);

  const std::optional<std::string>& received() const { return received_; }

 private:
  std::optional<std::string> received_;
};

}  // namespace zuzoze
