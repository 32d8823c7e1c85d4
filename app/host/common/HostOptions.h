#pragma once
// The host's launch configuration, parsed from its command line. Parsing never fails
// and prints nothing; unknown arguments and malformed values are dropped silently.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vzhost {

// How the input injector treats the client's input (values of --input).
enum class InputMode { inject, moveOnly, dryRun };
std::string rawValue(InputMode);
std::optional<InputMode> inputModeFromRaw(const std::string&);
const std::vector<InputMode>& allInputModes();

// Which picture source a session streams (values of --source).
enum class CaptureSourceKind { testPattern, display };
std::string rawValue(CaptureSourceKind);
std::optional<CaptureSourceKind> captureSourceKindFromRaw(const std::string&);
const std::vector<CaptureSourceKind>& allCaptureSourceKinds();

struct HostOptions {
  std::optional<CaptureSourceKind> source;
  bool useDevLink = false;
  std::optional<std::string> serviceURL;
  bool allowLoopback = false;
  bool forceRelay = false;
  bool pairAtLaunch = false;
  bool autoApprovePairing = false;
  std::string linkLogFilter = "derurid=info";
  std::optional<std::string> removeDevice;
  std::optional<std::string> answerPairing;
  double answerAfter = 3.0;
  std::optional<std::string> snapshotPairingPath;
  double removeAfter = 0;
  std::string listenHost = "127.0.0.1";
  std::uint16_t listenPort = 47800;
  std::vector<std::string> ignoredDebugOptions;
  InputMode inputMode = InputMode::inject;
  int fps = 60;
  std::int64_t maxBitrate = 40000000;
  bool maxBitrateChosen = false;
  std::optional<std::int64_t> simulateDropEvery;
  std::optional<std::string> logFile;
  std::optional<double> exitAfter;
  bool showWindow = false;
  std::optional<std::uint32_t> displayID;
  bool listDisplays = false;
  bool listWindows = false;
  std::optional<std::uint64_t> raiseWindow;
  bool noFollowPointer = false;
  bool noFollowFocus = false;
  bool noClipboard = false;
  int testDisplays = 0;
  bool noAudio = false;
  bool noMic = false;
  std::optional<std::string> micDevice;
  bool listSoundDevices = false;
  bool testSound = false;
  bool requestPermissions = false;
  std::optional<bool> selfTestGestures;
  bool selfTestNotification = false;
  std::optional<bool> selfTestPen;
  std::optional<double> recordGestures;
  std::optional<std::string> snapshotPath;
  std::optional<std::string> stateDirectory;
  // --desktop x11|wayland as given; checked at start (platform/Desktop.h).
  std::optional<std::string> desktop;

  HostOptions() = default;
  // Element 0 is the program path and is skipped. With `developmentOptions` (the default in a
  // development build) the debug-only options take effect; otherwise they are only reported.
  explicit HostOptions(const std::vector<std::string>& arguments, bool developmentOptions = isDevelopmentBuild());

  // A development build (VUZORUD_DEV): answered out of line, so that only the few files that
  // differ between a development and a release build depend on which one this is.
  static bool isDevelopmentBuild();

  // Parsed from the process's own arguments (/proc/self/cmdline) once, on first use.
  static const HostOptions& current();
  // Option names that exist only in development configurations; recognised only to be reported.
  static const std::set<std::string>& debugOnlyOptions();
};

}  // namespace vzhost
