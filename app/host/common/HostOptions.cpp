#include "app/host/common/HostOptions.h"
#include "BuildConfig.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

namespace vzhost {

bool HostOptions::isDevelopmentBuild() {
#ifdef VUZORUD_DEV
  return true;
#else
  return false;
#endif
}

std::string rawValue(InputMode m) {
  switch (m) {
    case InputMode::inject: return "inject";
    case InputMode::moveOnly: return "move-only";
    case InputMode::dryRun: return "dry-run";
  }
  return "inject";
}

std::optional<InputMode> inputModeFromRaw(const std::string& s) {
  for (auto m : allInputModes())
    if (rawValue(m) == s) return m;
  return std::nullopt;
}

const std::vector<InputMode>& allInputModes() {
  static const std::vector<InputMode> all{InputMode::inject, InputMode::moveOnly, InputMode::dryRun};
  return all;
}

std::string rawValue(CaptureSourceKind k) {
  return k == CaptureSourceKind::display ? "display" : "test-pattern";
}

std::optional<CaptureSourceKind> captureSourceKindFromRaw(const std::string& s) {
  for (auto k : allCaptureSourceKinds())
    if (rawValue(k) == s) return k;
  return std::nullopt;
}

const std::vector<CaptureSourceKind>& allCaptureSourceKinds() {
  static const std::vector<CaptureSourceKind> all{CaptureSourceKind::testPattern, CaptureSourceKind::display};
  return all;
}

namespace {

// A decimal integer with an optional sign and nothing else, within [lo, hi].
template <typename T>
std::optional<T> parseInteger(const std::string& s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  unsigned __int128 magnitude = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<unsigned>(s[i] - '0');
    if (magnitude > (static_cast<unsigned __int128>(1) << 64)) return std::nullopt;
  }
  __int128 value = negative ? -static_cast<__int128>(magnitude) : static_cast<__int128>(magnitude);
  if (value < static_cast<__int128>(std::numeric_limits<T>::min()) ||
      value > static_cast<__int128>(std::numeric_limits<T>::max()))
    return std::nullopt;
  return static_cast<T>(value);
}

// The whole text as a double, as strtod reads it, with no leading blank.
std::optional<double> parseDouble(const std::string& s) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

HostOptions::HostOptions(const std::vector<std::string>& args, bool developmentOptions) {
  bool sawSelfTestGestures = false;
  bool sawSelfTestPen = false;
  std::size_t i = 1;
  // Takes the value after an option; nullopt when the option is last (the parse then ends).
  auto value = [&]() -> std::optional<std::string> {
    if (i + 1 >= args.size()) {
      i = args.size();
      return std::nullopt;
    }
    std::string v = args[i + 1];
    i += 2;
    return v;
  };
  auto text = [&](std::optional<std::string>& field) { field = value(); };
  auto integerClamped = [&](int& field, int lo, int hi, std::optional<int> onInvalid) {
    auto v = value();
    auto n = v ? parseInteger<std::int64_t>(*v) : std::nullopt;
    if (n)
      field = static_cast<int>(std::clamp<std::int64_t>(*n, lo, hi));
    else if (onInvalid)
      field = *onInvalid;
  };
  auto optionalDouble = [&](std::optional<double>& field) {
    auto v = value();
    field = v ? parseDouble(*v) : std::nullopt;
  };

  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "--source") {
      auto v = value();
      source = v ? captureSourceKindFromRaw(*v) : std::nullopt;
    } else if (a == "--service") {
      text(serviceURL);
    } else if (a == "--allow-loopback") {
      allowLoopback = true, ++i;
    } else if (a == "--force-relay") {
      forceRelay = true, ++i;
    } else if (a == "--pair") {
      pairAtLaunch = true, ++i;
    } else if (a == "--remove-device") {
      text(removeDevice);
    } else if (a == "--remove-after") {
      auto v = value();
      if (auto d = v ? parseDouble(*v) : std::nullopt) removeAfter = *d;
    } else if (a == "--link-log") {
      if (auto v = value()) linkLogFilter = *v;
    } else if (a == "--input") {
      auto v = value();
      if (auto m = v ? inputModeFromRaw(*v) : std::nullopt) inputMode = *m;
    } else if (a == "--fps") {
      integerClamped(fps, 1, 120, std::nullopt);
    } else if (a == "--max-bitrate") {
      auto v = value();
      maxBitrateChosen = true;
      if (auto d = v ? parseDouble(*v) : std::nullopt) {
        double bits = *d * 1000000.0;
        // Not finite or outside the 64-bit range counts as invalid: the ceiling stays.
        if (std::isfinite(bits) && bits > -9.2233720368547758e18 && bits < 9.2233720368547758e18)
          maxBitrate = static_cast<std::int64_t>(bits);
      }
    } else if (a == "--simulate-drops") {
      auto v = value();
      simulateDropEvery = v ? parseInteger<std::int64_t>(*v) : std::nullopt;
    } else if (a == "--log-file") {
      text(logFile);
    } else if (a == "--exit-after") {
      optionalDouble(exitAfter);
    } else if (a == "--show-window") {
      showWindow = true, ++i;
    } else if (a == "--display") {
      auto v = value();
      displayID = v ? parseInteger<std::uint32_t>(*v) : std::nullopt;
    } else if (a == "--list-displays") {
      listDisplays = true, ++i;
    } else if (a == "--list-windows") {
      listWindows = true, ++i;
    } else if (a == "--raise-window") {
      auto v = value();
      raiseWindow = v ? parseInteger<std::uint64_t>(*v) : std::nullopt;
    } else if (a == "--no-follow-pointer") {
      noFollowPointer = true, ++i;
    } else if (a == "--no-follow-focus") {
      noFollowFocus = true, ++i;
    } else if (a == "--no-clipboard") {
      noClipboard = true, ++i;
    } else if (a == "--no-audio") {
      noAudio = true, ++i;
    } else if (a == "--no-mic") {
      noMic = true, ++i;
    } else if (a == "--mic-device") {
      text(micDevice);
    } else if (a == "--sound-devices") {
      listSoundDevices = true, ++i;
    } else if (a == "--test-sound") {
      testSound = true, ++i;
    } else if (a == "--test-displays") {
      integerClamped(testDisplays, 0, 6, 0);
    } else if (a == "--request-permissions") {
      requestPermissions = true, ++i;
    } else if (a == "--record-gestures") {
      optionalDouble(recordGestures);
    } else if (a == "--self-test-gestures") {
      selfTestGestures = false, sawSelfTestGestures = true, ++i;
    } else if (a == "dock" && sawSelfTestGestures) {
      selfTestGestures = true, ++i;
    } else if (a == "notification" && sawSelfTestGestures) {
      selfTestNotification = true, ++i;
    } else if (a == "--self-test-pen") {
      selfTestPen = false, sawSelfTestPen = true, ++i;
    } else if (a == "virtual" && sawSelfTestPen) {
      selfTestPen = true, ++i;
    } else if (a == "--snapshot-status") {
      text(snapshotPath);
    } else if (a == "--state") {
      text(stateDirectory);
    } else if (a == "--desktop") {
      text(desktop);
    } else if (developmentOptions && a == "--tcp-listen") {
      // "PORT" or "HOST:PORT": serve the development TCP link there.
      useDevLink = true;
      if (auto v = value()) {
        auto colon = v->rfind(':');
        std::string port = colon == std::string::npos ? *v : v->substr(colon + 1);
        if (colon != std::string::npos && colon > 0) listenHost = v->substr(0, colon);
        if (auto p = parseInteger<std::uint16_t>(port)) listenPort = *p;
      }
    } else if (developmentOptions && a == "--auto-approve-pairing") {
      autoApprovePairing = true, ++i;
    } else if (developmentOptions && a == "--answer-pairing") {
      text(answerPairing);
    } else if (developmentOptions && a == "--answer-after") {
      auto v = value();
      if (auto d = v ? parseDouble(*v) : std::nullopt) answerAfter = *d;
    } else if (developmentOptions && a == "--snapshot-pairing") {
      text(snapshotPairingPath);
    } else {
      if (debugOnlyOptions().count(a)) ignoredDebugOptions.push_back(a);
      ++i;
    }
  }
}

const HostOptions& HostOptions::current() {
  static const HostOptions options = [] {
    std::vector<std::string> args;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    for (std::size_t k = 0; k < all.size(); ++k)
      if (all[k] == '\0') args.push_back(all.substr(start, k - start)), start = k + 1;
    return HostOptions(args);
  }();
  return options;
}

const std::set<std::string>& HostOptions::debugOnlyOptions() {
  static const std::set<std::string> names{"--tcp-listen", "--auto-approve-pairing", "--answer-pairing",
                                           "--answer-after", "--snapshot-pairing"};
  return names;
}

}  // namespace vzhost
