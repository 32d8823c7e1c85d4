#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zuzoze {

// The client's wish for bitrate and picture scale; absent leaves it to the host.
struct StreamQuality {
  std::optional<std::int64_t> bitrate;  // bits per second
  std::optional<double> scale;          // fraction of full size

  static constexpr std::int64_t minimumBitrate = 500000;
  static constexpr std::int64_t maximumBitrate = 100000000;
  static constexpr double minimumScale = 0.25;
  static const std::array<std::int64_t, 20>& bitrateChoices();
  static constexpr std::array<double, 16> scaleChoices{0.25, 0.30, 0.35, 0.40, 0.45, 0.50, 0.55, 0.60,
                                                       0.65, 0.70, 0.75, 0.80, 0.85, 0.90, 0.95, 1.0};

  // Bitrate clamped into range; scale absent, or in 0.25 up to (not including) 1.
  StreamQuality normalized() const;
  bool isAutomatic() const { return !bitrate && !scale; }

  // Ties go to the lower choice.
  static std::int64_t nearestBitrateChoice(std::int64_t to);
  // "8 Mbit/s", "1.5 Mbit/s".
  static std::string describe(std::int64_t bitrate);
  // A measured rate: "64 kbit/s" below a megabit, where "0.0 Mbit/s" would hide a still
  // desktop's trickle; "18.4 Mbit/s" above.
  static std::string describeRate(double kbps);

  bool operator==(const StreamQuality&) const = default;
};

void to_json(nlohmann::json& j, const StreamQuality& q);
void from_json(const nlohmann::json& j, StreamQuality& q);

struct FrameRates {
  static constexpr std::array<std::int64_t, 7> choices{15, 24, 30, 45, 60, 90, 120};
  static constexpr std::int64_t standard = 60;
  static constexpr std::int64_t maximum = 120;
};

}  // namespace zuzoze
