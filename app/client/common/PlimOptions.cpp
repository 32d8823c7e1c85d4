#include "app/client/common/PlimOptions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>

#include "base/Handles.h"

namespace vzclient {
namespace {

const std::set<std::string>& flagOptions() {
  static const std::set<std::string> names{"--connect",    "--virtual-display", "--extra-displays",
                                           "--hdr",        "--chroma444",       "--fullscreen",
                                           "--system-keys", "--no-clipboard",   "--allow-loopback",
                                           "--force-relay"};
  return names;
}

const std::set<std::string>& valueOptions() {
  static const std::set<std::string> names{
      "--link",          "--link-file",   "--host",           "--keys",          "--frame-rate",
      "--bitrate",       "--scale",       "--quality-after",  "--show-quality-after",
      "--name",          "--state",       "--snapshot-frame", "--press-after",   "--press",
      "--host-platform", "--swipe-after", "--swipe",          "--capture-after", "--close-after",
      "--close-extra-after", "--resume-after", "--drag-stow", "--snapshot-stow", "--exit-after"};
  return names;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The pieces of `text` between separators, empty pieces dropped.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::string piece;
  std::istringstream in(text);
  while (std::getline(in, piece, separator))
    if (!piece.empty()) out.push_back(piece);
  return out;
}

// Numbers of a comma list; used only with exactly `count` numbers left.
std::optional<std::vector<double>> numberList(const std::string& text, std::size_t count) {
  std::vector<double> out;
  for (auto& piece : split(text, ','))
    if (auto n = parseNumber(piece)) out.push_back(*n);
  if (out.size() != count) return std::nullopt;
  return out;
}

std::optional<int> hexUsage(std::string piece) {
  for (auto at = piece.find("0x"); at != std::string::npos; at = piece.find("0x")) piece.erase(at, 2);
  bool negative = false;
  std::size_t i = 0;
  if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) negative = piece[i++] == '-';
  if (i == piece.size()) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(piece.data() + i, piece.data() + piece.size(), value, 16);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  if (value > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(negative ? -value : value);
}

std::mutex argumentsLock;
std::optional<std::vector<std::string>> processArguments;

}  // namespace

std::optional<double> parseNumber(const std::string& text) {
  // Only the plain decimal form: sign, digits, point, exponent (no inf, nan or hex).
  std::size_t i = 0, n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < n && isDigit(text[i])) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && isDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponentDigits = 0;
    while (i < n && isDigit(text[i])) ++i, ++exponentDigits;
    if (exponentDigits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  double value = 0;
  auto [end, ec] = std::from_chars(begin, text.data() + n, value);
  if (end != text.data() + n) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parseInteger(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
  if (begin == text.data() + text.size() || *begin == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

LinkFile readLinkFile(const std::string& path) {
  auto failed = [&path](const std::string& why) { return LinkFile{std::nullopt, "the link file " + path + " " + why}; };
  // Not blocking: a FIFO or a device without a writer would hold the launch forever.
  const base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  const int fd = file.get();
  if (!file) return failed(std::string("cannot be read: ") + std::strerror(errno));
  struct stat st {};
  std::string text;
  const char* wrong = nullptr;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) wrong = "is not a regular file";
  else if (std::uint64_t(st.st_size) > kMaxLinkFile) wrong = "is too large for a pairing link";
  char buffer[4096];
  while (!wrong) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) wrong = "cannot be read";
    else if (n == 0) break;
    else if (text.size() + std::size_t(n) > kMaxLinkFile) wrong = "is too large for a pairing link";
    else text.append(buffer, std::size_t(n));
  }
  if (wrong) return failed(wrong);
  return {std::move(text), {}};
}

bool PlimOptions::isOptionName(const std::string& argument) {
  return flagOptions().count(argument) || valueOptions().count(argument);
}

PlimOptions::PlimOptions(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    if (flagOptions().count(name)) {
      if (name == "--connect") connectLast = true;
      else if (name == "--virtual-display") virtualDisplay = true;
      else if (name == "--extra-displays") extraDisplays = true;
      else if (name == "--hdr") hdr = true;
      else if (name == "--chroma444") chroma444 = true;
      else if (name == "--fullscreen") fullscreen = true;
      else if (name == "--system-keys") systemKeys = true;
      else if (name == "--no-clipboard") noClipboard = true;
      else if (name == "--allow-loopback") allowLoopback = true;
      else if (name == "--force-relay") forceRelay = true;
      continue;
    }
    if (!valueOptions().count(name)) continue;
    const bool last = i + 1 >= arguments.size();
    const std::optional<std::string> value = last ? std::nullopt : std::optional(arguments[++i]);
    auto number = [&]() { return value ? parseNumber(*value) : std::nullopt; };

    if (name == "--link") link = value;
    else if (name == "--link-file") link = value ? readLinkFile(*value).text : std::nullopt;
    else if (name == "--host") host = value;
    else if (name == "--keys") keyMapping = value ? zuzoze::keyMappingFromRaw(*value) : std::nullopt;
    else if (name == "--frame-rate") frameRate = value ? parseInteger(*value) : std::nullopt;
    else if (name == "--bitrate") bitrate = number();
    else if (name == "--scale") scale = number();
    else if (name == "--show-quality-after") showQualityAfter = number();
    else if (name == "--name") deviceName = value;
    else if (name == "--state") stateDirectory = value;
    else if (name == "--snapshot-frame") snapshotFrame = value;
    else if (name == "--press-after") pressAfter = number();
    else if (name == "--host-platform") hostPlatformForTests = value;
    else if (name == "--swipe-after") swipeAfter = number();
    else if (name == "--capture-after") captureAfter = number();
    else if (name == "--resume-after") resumeAfter = number();
    else if (name == "--close-extra-after") closeExtraAfter = number();
    else if (name == "--snapshot-stow") snapshotStow = value;
    else if (name == "--exit-after") exitAfter = number();
    else if (name == "--close-after") {
      if (auto n = number()) closeAfter.push_back(*n);
    } else if (name == "--quality-after") {
      if (auto l = value ? numberList(*value, 3) : std::nullopt) qualityAfter.push_back(*l);
    } else if (name == "--drag-stow") {
      if (auto l = value ? numberList(*value, 4) : std::nullopt) dragStow.push_back(*l);
    } else if (name == "--swipe") {
      if (auto l = value ? numberList(*value, 3) : std::nullopt) {
        double f = std::trunc((*l)[0]);
        if (std::isfinite(f) && f >= std::numeric_limits<int>::min() && f <= std::numeric_limits<int>::max()) {
          Swipe s;
          s.fingers = static_cast<int>(f);
          s.steps.assign(4, {(*l)[1] * 0.25, (*l)[2] * 0.25});
          swipe = s;
        }
      }
    } else if (name == "--press") {
      press.clear();
      if (value)
        for (auto& piece : split(*value, '+'))
          if (auto u = hexUsage(piece)) press.push_back(*u);
      if (pressAfter && !press.empty()) presses.push_back({*pressAfter, press});
    }
    if (last) break;
  }
}

void PlimOptions::setProcessArguments(std::vector<std::string> arguments) {
  std::lock_guard lock(argumentsLock);
  if (!processArguments) processArguments = std::move(arguments);
}

const PlimOptions& PlimOptions::current() {
  static const PlimOptions options = [] {
    std::lock_guard lock(argumentsLock);
    return PlimOptions(processArguments.value_or(std::vector<std::string>{}));
  }();
  return options;
}

}  // namespace vzclient
