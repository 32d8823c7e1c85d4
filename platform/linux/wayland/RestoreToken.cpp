#include "platform/linux/wayland/RestoreToken.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/Handles.h"

namespace platform::wayland {

std::string readToken(const std::string& path) {
  if (path.empty()) return {};
  std::ifstream in(path);
  std::string token;
  std::getline(in, token);
  return token;
}

// A new file beside the token's, never through a link planted there, renamed over it whole.
void writeToken(const std::string& path, const std::string& token) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  const std::string part = path + ".part";
  ::unlink(part.c_str());
  base::UniqueFd file(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return;
  const std::string line = token + "\n";
  const bool ok = ::write(file.get(), line.data(), line.size()) == ssize_t(line.size()) && file.close() == 0;
  if (ok) std::filesystem::rename(part, path, ec);
  else std::filesystem::remove(part, ec);
}

void deleteToken(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace platform::wayland
