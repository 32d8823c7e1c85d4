#include "app/host/session/SessionCount.h"

#include <mutex>

namespace vzhost {

namespace {
std::mutex remainingLock;
int remainingCount = 0;
}  // namespace

// Under a lock, so that whoever reads none left also sees everything the last teardown did.
SessionCount::SessionCount() {
  std::lock_guard g(remainingLock);
  ++remainingCount;
}

SessionCount::~SessionCount() {
  std::lock_guard g(remainingLock);
  --remainingCount;
}

int SessionCount::remaining() {
  std::lock_guard g(remainingLock);
  return remainingCount;
}

}  // namespace vzhost
