// The stream sequence's thread rule: its work passes the check there and stops the program
// anywhere else (in a development build).
#include <gtest/gtest.h>

#include "app/host/session/StreamSequence.h"
#include "base/ThreadRole.h"

using vzhost::StreamSequence;

TEST(StreamSequenceDeathTest, WorkOfTheSequenceRunsOnlyThere) {
  if (!base::threadChecksOn()) GTEST_SKIP() << "the checks are on in development builds only";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StreamSequence sequence("vz.test");
  bool ran = false;
  ASSERT_TRUE(sequence.run([&] {
    VZ_ON_SEQUENCE(sequence);
    ran = true;
  }));
  EXPECT_TRUE(ran);
  EXPECT_DEATH(VZ_ON_SEQUENCE(sequence), "thread rule broken: on its sequence only");
}
