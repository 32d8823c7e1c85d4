#pragma once
// Counts the sessions of this process not yet wholly taken down: each session holds one.

namespace vzhost {

class SessionCount {
 public:
  SessionCount();
  ~SessionCount();
  SessionCount(const SessionCount&) = delete;
  SessionCount& operator=(const SessionCount&) = delete;

  static int remaining();
};

}  // namespace vzhost
