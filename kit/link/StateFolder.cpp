#include "kit/link/StateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/Handles.h"

namespace zuzoze {
namespace {

bool writeAll(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

StateFolder::StateFolder(const std::filesystem::path& path) : path_(std::filesystem::absolute(path)) {
  // Every folder made on the way is owner-only whatever the umask: a parent that others could
  // enter and rename in would let them swap the folder of secrets for their own.
  std::filesystem::path made;
  for (const auto& part : path_) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) == 0) {
      base::UniqueFd fd(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd) ::fchmod(fd.get(), 0700);
    } else if (errno != EEXIST) {
      return;  // the reads and writes fail later
    }
  }
  // An existing folder of ours that others may read would expose the secrets in it.
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::chmod(path_.c_str(), 0700);
}

bool StateFolder::ownerOnly() const {
  struct stat st{};
  return ::lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::optional<Bytes> StateFolder::read(const std::string& name) const {
  base::UniqueFd fd(::open((path_ / name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  Bytes out;
  std::uint8_t buffer[8192];
  for (;;) {
    auto n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

bool StateFolder::write(const std::string& name, ByteView bytes) const {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  auto temporary = path_ / ("." + name + "." + std::to_string(random()) + ".tmp");
  base::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  bool ok = ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
  ok = fd.close() == 0 && ok;
  // rename replaces a symbolic link at the target itself, never what it points to.
  if (!ok || ::rename(temporary.c_str(), (path_ / name).c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace zuzoze
