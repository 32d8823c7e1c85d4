// The rate control against a model encoder whose pictures cost c * 2^(-qp / 6) bits: the
// content's complexity c jumps and the pictures pause, as on a real screen.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <random>

#include "platform/QpRateControl.h"

using platform::QpRateControl;

namespace {

constexpr std::int64_t frameMicros = 1'000'000 / 60;

struct Model {
  QpRateControl rate{4'000'000, 60};
  std::int64_t time = 0;
  std::deque<std::pair<std::int64_t, std::int64_t>> sent;  // (time, bits)
  std::int64_t worstSecond = 0;

  int qp = 0;  // the last picture's

  std::int64_t picture(double complexity, bool keyframe = false) {
    qp = rate.pick(time, keyframe, 1);
    const auto bits = std::int64_t(complexity * std::exp2(-qp / 6.0) * (keyframe ? 4 : 1));
    rate.coded(bits, qp, keyframe);
    sent.emplace_back(time, bits);
    while (sent.front().first <= time - 1'000'000) sent.pop_front();
    std::int64_t second = 0;
    for (auto& s : sent) second += s.second;
    worstSecond = std::max(worstSecond, second);
    time += frameMicros;
    return bits;
  }
  // A picture where no block changed: skipped blocks alone, about the same size at any QP.
  std::int64_t unchanged() {
    const int qp = rate.pick(time, false, 0);
    rate.coded(2'000, qp, false);
    time += frameMicros;
    return 2'000;
  }
  // Bits of `frames` pictures of constant complexity.
  std::int64_t pictures(int frames, double complexity) {
    std::int64_t sum = 0;
    for (int i = 0; i < frames; ++i) sum += picture(complexity);
    return sum;
  }
};

}  // namespace

TEST(QpRateControl, AverageFollowsEachNewRateWithinAFewPictures) {
  Model run;
  run.picture(5e6, true);
  run.pictures(60, 5e6);
  for (std::int64_t bitrate : {1'000'000, 8'000'000, 2'000'000}) {
    run.rate.setBitrate(bitrate);
    run.sent.clear();
    run.worstSecond = 0;
    run.pictures(3, 5e6);
    const auto second = run.pictures(60, 5e6);
    EXPECT_NEAR(double(second), double(bitrate), 0.1 * double(bitrate)) << bitrate;
    EXPECT_LE(run.worstSecond, bitrate * 3 / 2) << bitrate;
  }
}

TEST(QpRateControl, PausesIdleTimeAndKeyframesNeverPutMoreThanOneAndAHalfSecondsOfRateInOneSecond) {
  Model run;
  run.picture(2e7, true);
  run.pictures(120, 2e7);  // a video
  run.pictures(60, 1e5);   // paused: nearly still
  run.pictures(60, 2e7);   // playing again: its first picture costs far more than predicted
  run.time += 3'000'000;   // nothing changes for three seconds
  run.pictures(60, 2e7);
  run.picture(2e7, true);  // a keyframe on request
  run.pictures(60, 2e7);
  EXPECT_LE(run.worstSecond, 6'000'000);
  // After the burst the average settles on the rate.
  const auto settled = run.pictures(60, 2e7);
  EXPECT_NEAR(double(settled), 4e6, 0.4e6);
}

TEST(QpRateControl, PicturesThatCostNextToNothingLeaveTheQpOfTheNextChangeAlone) {
  // A terminal that prints in bursts: between them nothing tells the content got simpler.
  Model run;
  run.picture(5e6, true);
  run.pictures(60, 5e6);
  for (int burst = 0; burst < 5; ++burst) {
    for (int i = 0; i < 20; ++i) run.unchanged();
    // At most the budget of the few pictures before it, and a little payback.
    EXPECT_LE(run.picture(5e6), 4 * 4'000'000 / 60) << burst;
    // Nor does the burst's cost leave the pictures after it starved.
    EXPECT_GE(run.picture(5e6), 4'000'000 / 60 / 4) << burst;
  }
}

TEST(QpRateControl, ContentThatChangesEveryThirdPictureStillGetsTheRate) {
  // A picture changing at 20 Hz, captured at 60: the pictures between cost next to nothing.
  Model run;
  run.picture(4e7, true);
  std::int64_t second = 0;
  for (int i = 0; i < 240; ++i) {
    if (i == 60) run.worstSecond = 0;  // from the second after the first keyframe
    const auto bits = i % 3 == 0 ? run.picture(4e7) : run.unchanged();
    if (i >= 180) second += bits;
  }
  EXPECT_NEAR(double(second), 4e6, 0.5e6);
  EXPECT_LE(run.worstSecond, 6'000'000);
}

TEST(QpRateControl, MovingContentOfUnevenPicturesKeepsASteadyQp) {
  // A video played at its own pace, captured at 60 Hz: a new picture after one to three
  // captures, each costing half to twice the mean. One QP for all of them spends the bits best;
  // a QP chasing each picture's share swings and loses quality at the same rate.
  Model run;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> gap(1, 3);
  std::uniform_real_distribution<double> spread(-1, 1);
  run.picture(2e7, true);
  std::vector<int> qps;
  std::int64_t bits = 0;
  for (int frame = 0; frame < 300;) {
    const int captures = gap(rng);
    for (int i = 1; i < captures; ++i, ++frame) {
      const auto b = run.unchanged();
      if (frame >= 120) bits += b;
    }
    const auto b = run.picture(1e7 * std::exp2(spread(rng)));
    ++frame;
    if (frame > 120) bits += b, qps.push_back(run.qp);
  }
  const auto [low, high] = std::minmax_element(qps.begin(), qps.end());
  EXPECT_LE(*high - *low, 3);
  EXPECT_NEAR(double(bits) / 3, 4e6, 0.4e6);  // the last three seconds
}
