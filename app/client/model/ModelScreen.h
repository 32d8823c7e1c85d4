#pragma once
// Which screen the client window shows.
//
// Threads: main thread only.
#include <string>

namespace vzclient {

struct ModelScreen {
  enum class Kind { pairing, connecting, waiting, start, session };
  Kind kind = Kind::start;
  std::string value;  // the code, the host's name or the waiting text
  bool operator==(const ModelScreen&) const = default;
  std::string description() const;
};

}  // namespace vzclient
