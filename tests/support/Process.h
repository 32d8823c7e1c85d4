#pragma once
// A child process in a process group of its own, stopped when dropped. Header-only.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

extern char** environ;

namespace vztest {

// The exit status of a process that has ended: its code, or 128 + the signal that ended it.
inline int exitStatusOf(int waitStatus) {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

// Waits up to `limit` for the child `pid` to end, and reaps it: its exit status, or nothing while
// it still runs.
inline std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds limit) {
  int st = 0;
  if (!waitUntil([&] { return waitpid(pid, &st, WNOHANG) == pid; }, limit)) return std::nullopt;
  return exitStatusOf(st);
}

// What of a process group outlives its leader once the leader has ended: left to run, as the
// helper a clipboard tool forks to serve what it copied, or killed, as a service the desktop's bus
// was still starting that would hold the test's pipes open.
enum class Leftovers { run, kill };

// Ends the process group led by `leader`: TERM to the group, up to `grace` for the leader to end,
// then KILL to the group if the leader outlived it or `leftovers` says so. A leader already reaped
// is not waited for. The leader's exit status when this reaped it.
inline std::optional<int> endProcessGroup(pid_t leader, bool reaped, std::chrono::milliseconds grace,
                                          Leftovers leftovers) {
  std::optional<int> status;
  if (!reaped) {
    kill(-leader, SIGTERM);
    kill(leader, SIGTERM);  // a leader that left its group
    status = waitExit(leader, grace);
  }
  if (reaped || status) {
    if (leftovers == Leftovers::kill) kill(-leader, SIGKILL);
    return status;
  }
  kill(-leader, SIGKILL);
  kill(leader, SIGKILL);
  return waitExit(leader, std::chrono::seconds(3));
}

// What a child given no session bus gets: none. Without it libdbus on an X display starts a bus
// for the child (autolaunch) that leaves the child's process group and can outlive the test.
inline constexpr const char* kSessionBus = "DBUS_SESSION_BUS_ADDRESS";
inline constexpr const char* kNoSessionBus = "disabled:";

// The current environment with some variables replaced (an empty value removes one).
inline std::vector<std::string> environment(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!changes.count(kv.substr(0, kv.find('=')))) out.push_back(kv);
  }
  for (auto& [k, v] : changes)
    if (!v.empty()) out.push_back(k + "=" + v);
  const std::string bus = std::string(kSessionBus) + "=";
  if (std::none_of(out.begin(), out.end(), [&](const std::string& kv) { return kv.rfind(bus, 0) == 0; }))
    out.push_back(bus + kNoSessionBus);
  return out;
}

// One child process in its own process group; stopped (SIGTERM, then SIGKILL) on destruction.
class Process {
 public:
  Process() = default;
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
          const std::string& output = "/dev/null") {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto envStrings = environment(env);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&at, 0);
    int rc = posix_spawnp(&pid_, args[0], &fa, &at, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    if (rc != 0) pid_ = -1;
  }
  ~Process() { stop(); }
  Process(Process&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Process& operator=(Process&& o) noexcept {
    if (this != &o) {
      stop();
      pid_ = o.pid_;
      o.pid_ = -1;
    }
    return *this;
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exitStatus_ = exitStatusOf(st);
      pid_ = -1;
      return false;
    }
    return true;
  }
  // Waits for the process to end by itself; its exit status, or nothing after the time-out.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (!waitUntil([&] { return !running(); }, limit)) return std::nullopt;
    return exitStatus_;
  }
  void stop() {
    if (pid_ <= 0) return;
    if (auto status = endProcessGroup(pid_, false, std::chrono::seconds(2), Leftovers::run)) exitStatus_ = *status;
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int exitStatus_ = -1;
};

// Runs a command to its end; its standard output (standard error goes to /dev/null).
inline std::string run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                       int* status = nullptr) {
  TempDir t;
  auto out = (t / "out").string();
  Process p(argv, env, out);
  auto st = p.wait(std::chrono::seconds(20));
  if (status) *status = st.value_or(-1);
  std::ifstream f(out);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace vztest
