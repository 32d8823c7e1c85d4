#include "platform/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {

namespace {
std::vector<char*> pointers(const std::vector<std::string>& texts, const std::string* first = nullptr) {
  std::vector<char*> out;
  if (first) out.push_back(const_cast<char*>(first->c_str()));
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};
}  // namespace

int startDetached(const std::string& program, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment) {
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  // Sockets and files of this process must not live on in the new one (a kept UDP
  // socket would hold the port the new copy wants).
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  auto argv = pointers(arguments, &program);
  auto envp = pointers(environment);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + program);
  return pid;
}

std::optional<std::string> regularFilePath(int fd) {
  struct stat open {};
  if (::fstat(fd, &open) != 0 || !S_ISREG(open.st_mode)) return std::nullopt;
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
  if (n <= 0) return std::nullopt;
  const std::string text(path, static_cast<std::size_t>(n));
  // The path must still name this very file (not a replacement, not a removed one).
  struct stat named {};
  if (::stat(text.c_str(), &named) != 0 || named.st_dev != open.st_dev || named.st_ino != open.st_ino) return std::nullopt;
  return text;
}

}  // namespace platform
