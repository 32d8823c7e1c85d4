#include "app/LaunchHandOff.h"

#include <cstring>

#include "app/client/common/PlimOptions.h"
#include "app/host/common/HostOptions.h"

namespace vzapp {

bool runsOnItsOwn(const std::vector<std::string>& arguments) {
  const vzhost::HostOptions o(arguments);
  return o.listSoundDevices || o.listDisplays || o.listWindows || o.raiseWindow || o.recordGestures ||
         o.selfTestGestures || o.selfTestPen;
}

std::string linkFileError(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i + 1 < arguments.size(); ++i)
    if (arguments[i] == "--link-file")
      if (auto read = vzclient::readLinkFile(arguments[++i]); !read.text) return read.error;
  return {};
}

HandOff handOff(const std::vector<std::string>& arguments) {
  HandOff out;
  const std::size_t n = arguments.size();
  for (std::size_t i = 1; i < n; ++i) {
    const auto& a = arguments[i];
    const bool valued = i + 1 < n;
    if (a == "--link" && !valued) continue;  // the desktop entry's "--link %u" from the menu, without a link
    if ((a == "--link" || a == "--host") && valued) {
      out.message.insert(out.message.end(), {a, arguments[++i]});
    } else if (a == "--link-file" && valued) {
      auto read = vzclient::readLinkFile(arguments[++i]);
      if (!read.text) out.error = read.error;
      else out.message.insert(out.message.end(), {"--link", *read.text});
    } else if (a == "--connect" || a == "--show-window") {
      out.message.push_back(a);
    } else if (a == "--state" && valued) {
      ++i;  // names the running copy itself
    } else {
      out.refused.push_back(a);
      // The value of an option the running copy cannot take is no option of its own.
      if (valued && !arguments[i + 1].starts_with("--")) ++i;
    }
  }
  return out;
}

std::optional<LaterLaunch> readHandOff(const std::vector<std::string>& message) {
  LaterLaunch out;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto& a = message[i];
    const bool valued = i + 1 < message.size();
    if (a == "--link" && valued) out.link = message[++i];
    else if (a == "--host" && valued) out.host = message[++i];
    else if (a == "--connect") out.connectLast = true;
    else if (a == "--show-window") out.showWindow = true;
    else return std::nullopt;
  }
  return out;
}

void hideSecrets(int argc, char** argv) {
  if (argc < 1) return;
  // The kernel shows the one block the arguments were given in: rewritten in place, with
  // its last byte still a zero, it shows what is left.
  char* const begin = argv[0];
  char* end = begin;
  bool contiguous = true;
  for (int i = 0; i < argc; ++i) {
    contiguous = contiguous && argv[i] == end;
    end = argv[i] + std::strlen(argv[i]) + 1;
  }
  std::string kept;
  bool any = false;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], "--link") == 0 && i + 1 < argc) {
      any = true;
      if (!contiguous) std::memset(argv[i + 1], 0, std::strlen(argv[i + 1]));
      ++i;
      continue;
    }
    kept.append(argv[i]).push_back('\0');
  }
  if (!any || !contiguous) return;
  std::memcpy(begin, kept.data(), kept.size());
  std::memset(begin + kept.size(), 0, std::size_t(end - begin) - kept.size());
}

}  // namespace vzapp
