#include "platform/linux/wayland/RestoreToken.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/Handles.h"

namespace platform::wayland {

namespace {

// The token's folder is the user's own and open to no one else. Refused where it is a link or
// another's; one open to others is read from never (another may have put the token there), and
// closed before it is written to.
bool ownFolder(const std::filesystem::path& dir, bool writing) {
  if (writing) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    ::mkdir(dir.c_str(), 0700);
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) == 0) return true;
  return writing && ::chmod(dir.c_str(), 0700) == 0;
}

}  // namespace

std::string readToken(const std::string& path) {
  if (path.empty() || !ownFolder(std::filesystem::path(path).parent_path(), false)) return {};
  // Never through a link planted in its place.
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return {};
  char buffer[512];
  const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
  if (n <= 0) return {};
  std::string token(buffer, std::size_t(n));
  return token.substr(0, token.find('\n'));
}

// A new file beside the token's, never through a link planted there, renamed over it whole.
void writeToken(const std::string& path, const std::string& token) {
  if (path.empty() || !ownFolder(std::filesystem::path(path).parent_path(), true)) return;
  std::error_code ec;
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
