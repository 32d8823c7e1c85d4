#pragma once
// The client role's launch configuration, parsed from its own command line.
// Parsing never fails and prints nothing: unknown arguments are skipped one at a
// time, values that do not convert leave their field absent or unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/input/KeyTranslator.h"

namespace vzclient {

struct PlimOptions {
  struct Press {
    double after = 0;             // seconds after launch
    std::vector<int> usages;      // USB HID usages, pressed in order and released in reverse
    bool operator==(const Press&) const = default;
  };
  struct Swipe {
    int fingers = 0;
    std::vector<std::pair<double, double>> steps;  // four equal steps
    bool operator==(const Swipe&) const = default;
  };

  std::optional<std::string> link;
  std::optional<std::string> host;
  bool connectLast = false;
  std::optional<zuzoze::KeyMapping> keyMapping;
  bool virtualDisplay = false;
  bool extraDisplays = false;
  std::optional<std::int64_t> frameRate;
  bool hdr = false;
  bool chroma444 = false;
  bool fullscreen = false;
  bool systemKeys = false;
  bool noClipboard = false;
  std::optional<std::string> deviceName;
  std::optional<std::string> stateDirectory;
  bool allowLoopback = false;
  bool forceRelay = false;
  std::optional<std::string> snapshotFrame;
  std::optional<double> pressAfter;
  std::vector<int> press;
  std::vector<Press> presses;
  std::optional<std::string> hostPlatformForTests;
  std::optional<double> swipeAfter;
  std::optional<Swipe> swipe;
  std::optional<double> captureAfter;
  std::vector<double> closeAfter;
  std::optional<double> resumeAfter;
  std::optional<double> closeExtraAfter;
  std::optional<double> bitrate;  // megabits per second
  std::optional<double> scale;
  std::vector<std::vector<double>> qualityAfter;  // each [t, b, s]
  std::optional<double> showQualityAfter;
  std::vector<std::vector<double>> dragStow;  // each [t, dx, dy, s]
  std::optional<std::string> snapshotStow;
  std::optional<double> exitAfter;

  PlimOptions() = default;
  // Element 0 is the program path.
  explicit PlimOptions(const std::vector<std::string>& arguments);

  // Parsed from the process's arguments on first use (see setProcessArguments).
  static const PlimOptions& current();
  // Hands the process's arguments over before the first `current()`; later calls change nothing.
  static void setProcessArguments(std::vector<std::string> arguments);

  // Whether an argument names one of the client's options (the launch rule of the
  // client window asks).
  static bool isOptionName(const std::string& argument);

  bool operator==(const PlimOptions&) const = default;
};

// The text of a --link-file, read by the launch that names it: a regular file of at most
// kMaxLinkFile bytes, opened without blocking (a FIFO, a device, a folder are refused). Without
// text, `error` says why, naming the file.
struct LinkFile {
  std::optional<std::string> text;
  std::string error;
};
constexpr std::size_t kMaxLinkFile = 16 * 1024;  // a link, or a short text around one
LinkFile readLinkFile(const std::string& path);

// Whole-text conversions of the option values (C locale, no surrounding blanks).
std::optional<double> parseNumber(const std::string& text);
std::optional<std::int64_t> parseInteger(const std::string& text);

}  // namespace vzclient
