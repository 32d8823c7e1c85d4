// When a display capture that cannot start tries again.
#include <gtest/gtest.h>

#include "app/host/capture/DisplayCaptureSource.h"

using vzhost::DisplayCaptureSource;

TEST(CaptureRetry, FiveAttemptsOnAGrowingScheduleThenEveryFiveSecondsWhileKeepingOn) {
  using std::chrono::milliseconds;
  // The attempts of one start begin at 0, 0.25, 0.75, 1.75 and 3.75 seconds.
  milliseconds at{0};
  std::vector<long> starts{0};
  for (int n = 1; n < 5; ++n) starts.push_back((at += DisplayCaptureSource::retryDelay(n, false)).count());
  EXPECT_EQ(starts, (std::vector<long>{0, 250, 750, 1750, 3750}));
  // A restart after an unexpected stop never gives up: every 5 seconds from the sixth attempt on.
  for (int n : {5, 6, 50}) EXPECT_EQ(DisplayCaptureSource::retryDelay(n, true), milliseconds(5000)) << n;
  for (int n = 1; n < 5; ++n) EXPECT_EQ(DisplayCaptureSource::retryDelay(n, true), DisplayCaptureSource::retryDelay(n, false));
}
