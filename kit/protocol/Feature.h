#pragma once
#include <array>
#include <cstdint>
#include <string_view>

namespace zuzoze {

// Feature names of the hello and welcome; compared exactly.
struct Feature {
  Feature() = delete;

  static constexpr std::string_view displays = "displays";
  static constexpr std::string_view dataSaver = "dataSaver";
  static constexpr std::string_view region = "region";
  static constexpr std::string_view audio = "audio";
  static constexpr std::string_view mic = "mic";
  static constexpr std::string_view hostKeys = "hostKeys";
  static constexpr std::string_view mouse = "mouse";
  static constexpr std::string_view clipboard = "clipboard";
  static constexpr std::string_view gamepad = "gamepad";
  static constexpr std::string_view pen = "pen";
  static constexpr std::string_view virtualDisplay = "virtualDisplay";
  static constexpr std::string_view extraDisplays = "extraDisplays";
  static constexpr std::string_view windowList = "windowList";
  static constexpr std::string_view windowPreviews = "windowPreviews";
  static constexpr std::string_view windowActions = "windowActions";
  static constexpr std::string_view privacyScreen = "privacyScreen";
  static constexpr std::string_view frameRate = "frameRate";
  static constexpr std::string_view hdr = "hdr";
  static constexpr std::string_view quality = "quality";
  static constexpr std::string_view chroma444 = "chroma444";

  // What an extra-display session asks for in place of the main list.
  static constexpr std::array<std::string_view, 8> forExtraDisplays{
      dataSaver, region, hostKeys, mouse, frameRate, hdr, quality, chroma444};
  static constexpr std::int64_t extraDisplaysLimit = 3;
  static constexpr double chroma444BitrateFactor = 1.5;
};

}  // namespace zuzoze
