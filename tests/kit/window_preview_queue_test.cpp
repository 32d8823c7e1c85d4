#include <gtest/gtest.h>

#include "kit/protocol/WindowPreviewQueue.h"

using namespace zuzoze;
using Ids = std::vector<std::uint64_t>;

namespace {
std::vector<WindowInfo> windows(std::initializer_list<std::pair<std::uint64_t, const char*>> list) {
  std::vector<WindowInfo> out;
  for (auto [id, title] : list) out.push_back({id, title, "app", {}, {}, {}});
  return out;
}
}  // namespace

// The worked sequence: pacing, title changes, a closed window and a reset.
TEST(WindowPreviewQueue, WorkedSequence) {
  WindowPreviewQueue q;
  EXPECT_EQ(q.listChanged(windows({{1, "t1"}, {2, "t2"}, {3, "t3"}, {4, "t4"}, {5, "t5"}, {6, "t6"}})),
            (Ids{1, 2, 3, 4}));
  EXPECT_EQ(q.waiting(), (Ids{5, 6}));
  EXPECT_EQ(q.answered(2), (Ids{5}));
  EXPECT_EQ(q.answered(9), Ids{});
  EXPECT_EQ(q.unanswered(), (Ids{1, 3, 4, 5}));
  const auto step4 = windows({{1, "t1"}, {2, "t2x"}, {3, "t3"}, {5, "t5"}, {6, "t6"}, {7, "t7"}});
  EXPECT_EQ(q.listChanged(step4), Ids{});
  EXPECT_EQ(q.waiting(), (Ids{6, 2, 7}));
  EXPECT_EQ(q.answered(4), (Ids{6}));
  EXPECT_EQ(q.asked().at(4), "t4");
  EXPECT_EQ(q.answered(1), (Ids{2}));
  EXPECT_EQ(q.asked().at(2), "t2x");
  EXPECT_EQ(q.answered(3), (Ids{7}));
  EXPECT_EQ(q.unanswered(), (Ids{5, 6, 2, 7}));
  q.reset();
  EXPECT_TRUE(q.asked().empty());
  EXPECT_EQ(q.unanswered(), (Ids{5, 6, 2, 7}));
  EXPECT_EQ(q.listChanged(step4), Ids{});
  EXPECT_EQ(q.waiting(), (Ids{1, 3}));
  EXPECT_EQ(q.answered(5), (Ids{1}));
  EXPECT_EQ(q.asked(), (std::map<std::uint64_t, std::string>{{5, "t5"}, {1, "t1"}}));
  EXPECT_EQ(q.answered(5), Ids{});
}

TEST(WindowPreviewQueue, EdgeCases) {
  WindowPreviewQueue q;
  EXPECT_EQ(q.listChanged({}), Ids{});
  const auto three = windows({{1, "a"}, {2, "b"}, {3, "c"}});
  EXPECT_EQ(q.listChanged(three), (Ids{1, 2, 3}));
  EXPECT_EQ(q.listChanged(three), Ids{});  // same list twice

  // A title that changes while unanswered is queued only by a later list.
  EXPECT_EQ(q.listChanged(windows({{1, "a2"}, {2, "b"}, {3, "c"}})), Ids{});
  EXPECT_EQ(q.answered(1), Ids{});
  EXPECT_EQ(q.listChanged(windows({{1, "a2"}, {2, "b"}, {3, "c"}})), (Ids{1}));

  // Duplicated ids: the first title counts and the id is queued once.
  WindowPreviewQueue d;
  EXPECT_EQ(d.listChanged(windows({{8, "x"}, {8, "y"}})), (Ids{8}));
  EXPECT_EQ(d.asked().at(8), "x");

  // A window that vanishes while waiting is dropped.
  WindowPreviewQueue w;
  w.listChanged(windows({{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}}));
  EXPECT_EQ(w.waiting(), (Ids{5}));
  EXPECT_EQ(w.listChanged(windows({{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}})), Ids{});
  EXPECT_EQ(w.waiting(), Ids{});
  EXPECT_EQ(w.answered(1), Ids{});
}
