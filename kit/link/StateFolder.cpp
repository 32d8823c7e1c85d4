#include "kit/link/StateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>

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
  std::string why;
  const auto own = base::OwnFolder::open(folder, &why, /*make=*/false);
  auto text = own ? own.read(name, kLargest, &why) : std::nullopt;
  if (!text) return std::nullopt;
  return Bytes(text->begin(), text->end());
}

}  // namespace zuzoze
