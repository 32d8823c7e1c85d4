#include "kit/link/StateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zuzoze {
namespace {

// Far past any file kept here (an identity, the lists of hosts and of paired devices).
constexpr std::size_t kLargest = 16u << 20;

}  // namespace

StateFolder::StateFolder(const std::filesystem::path& path)
    : folder_(base::OwnFolder::open(path, &trouble_)), path_(folder_ ? folder_.path() : std::filesystem::absolute(path)) {}

bool StateFolder::ownerOnly() const {
  struct stat st{};
  return folder_ && ::lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

std::optional<Bytes> StateFolder::read(const std::string& name) const {
  if (!folder_) return std::nullopt;
  std::string why;
  auto text = folder_.read(name, kLargest, &why);
  if (!text) return std::nullopt;
  return Bytes(text->begin(), text->end());
}

bool StateFolder::write(const std::string& name, ByteView bytes) const {
  std::string why;
  return folder_ && folder_.write(name, std::string(bytes.begin(), bytes.end()), &why);
}

std::optional<Bytes> StateFolder::peek(const std::filesystem::path& folder, const std::string& name) {
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return std::nullopt;
  base::UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      std::size_t(st.st_size) > kLargest)
    return std::nullopt;
  Bytes bytes(std::size_t(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += std::size_t(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace zuzoze
