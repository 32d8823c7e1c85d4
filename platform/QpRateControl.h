#pragma once
// The encoder's rate control: picks each picture's QP from what earlier pictures cost, so a
// new bitrate reaches the very next picture and never needs a keyframe (the encoder's own
// rate control cannot change its rate while running).
//
// Model: a picture's size is about a * c * 2^(-qp / 6) bits, a the share of the picture's blocks
// that changed (the caller measures it before coding) and c the content's complexity, learned
// separately for keyframes and other pictures from the pictures just coded. Once content has
// moved, pictures other than keyframes take one steady QP: what the content cost per second
// lately against the rate, less a share of what earlier pictures overspent. Keyframes and the
// first pictures aim at a share of the rate instead: a fifth of a second for a keyframe, the
// time since the previous picture otherwise (credit for idle time is bounded). No one second
// carries more than 1.5 times the rate, and no picture is expected to take more than a quarter
// of a second's. A picture where nothing changed teaches the model nothing and hands its share on
// to the next picture, up to three pictures' worth. Sizes alone cannot tell a small change from
// busy content coded coarsely: at a high QP random bitmaps cost as little as one typed character.
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace platform {

class QpRateControl {
 public:
  static constexpr int minQp = 10;
  static constexpr int maxQp = 51;

  QpRateControl(std::int64_t bitsPerSecond, int fps);

  // Takes effect at the next picture; the one-second ceiling counts from the change.
  void setBitrate(std::int64_t bitsPerSecond);
  std::int64_t bitrate() const { return bitrate_; }

  // What a keyframe of the content is expected to cost (its c), before any picture was coded:
  // the first QP comes from it, so the first second keeps the ceiling as well.
  void expect(double keyframeComplexity);
  // The QP for the next picture, taken at `timeMicros` (any monotonic microsecond clock), where
  // `changed` (0 to 1) of the blocks differ from the picture before.
  int pick(std::int64_t timeMicros, bool keyframe, double changed);
  // What that picture cost once coded.
  void coded(std::int64_t bits, int qp, bool keyframe);

  // Bits the next picture may take at most without one second exceeding 1.5 times the rate.
  std::int64_t room() const;

 private:
  double targetBits(bool keyframe) const;

  std::int64_t bitrate_;
  int fps_;
  std::optional<double> complexityP_, complexityI_;
  std::optional<double> expectedI_;
  std::optional<int> lastQp_;
  double peak_ = 0;     // the busiest recent content's complexity, fading
  double changed_ = 1;  // the share of blocks that changed in the picture being coded
  std::optional<std::int64_t> lastTime_;
  std::optional<std::int64_t> lastTelling_;  // when the last picture that was learnt from was taken
  std::int64_t now_ = 0;
  // Moving content's complexity per time, both sums fading: the steady QP's measure.
  double flowComplexity_ = 0, flowTime_ = 0;
  std::optional<std::int64_t> lastFlow_;
  double debt_ = 0;  // bits spent beyond the budget so far (negative: unused credit)
  std::deque<std::pair<std::int64_t, std::int64_t>> window_;  // (time, bits) of the last second
  std::int64_t windowBits_ = 0;
};

}  // namespace platform
