#pragma once
// A private Xvfb for one test process: a free display number, -noreset (RandR monitors survive
// clients leaving), optionally openbox. Sets DISPLAY for the process; ends what it started.
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Process.h"
#include "tests/support/Wait.h"
#include "tests/support/WindowManager.h"

extern char** environ;

namespace vztest {
// Its own inline namespace: tests/support/Peers.h has another XServer, and one test program
// may link both (two inline classes of one name would be merged into one).
inline namespace hostx {

inline std::string sh(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

inline pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

class XServer {
 public:
  explicit XServer(const std::string& size = "1920x1080x24", bool windowManager = false) {
    for (int attempt = 0; attempt < 20 && !ready_; ++attempt) {
      number_ = 200 + int((::getpid() * 7 + attempt * 13) % 700);
      if (std::filesystem::exists("/tmp/.X" + std::to_string(number_) + "-lock")) continue;
      name_ = ":" + std::to_string(number_);
      xvfb_ = spawn({"Xvfb", name_, "-screen", "0", size, "-nolisten", "tcp", "-noreset"});
      if (xvfb_ < 0) break;
      waitUntil(
          [&] {
            int status;
            if (waitpid(xvfb_, &status, WNOHANG) == xvfb_) return true;  // lost the race for the number
            return ready_ = std::system(("xdpyinfo -display " + name_ + " >/dev/null 2>&1").c_str()) == 0;
          },
          std::chrono::seconds(5));
      if (!ready_) stopChild(xvfb_);
    }
    if (!ready_) return;
    setenv("DISPLAY", name_.c_str(), 1);
    if (windowManager) {
      home_ = std::filesystem::temp_directory_path() / ("vz-wm-" + std::to_string(::getpid()));
      std::filesystem::create_directories(home_);
      wm_ = spawn({"env", "HOME=" + home_.string(), "openbox"});
      // Managing: it names itself on the root window, and then its desktops (which the tests
      // that switch them read at once).
      waitUntil(
          [&] {
            const auto root = run("xprop -root _NET_SUPPORTING_WM_CHECK _NET_CURRENT_DESKTOP");
            return root.find("window id") != std::string::npos &&
                   root.find("_NET_CURRENT_DESKTOP(CARDINAL) =") != std::string::npos;
          },
          std::chrono::seconds(5));
      windowManagerTakesWindows(name_);
    }
  }
  ~XServer() {
    stopChild(wm_);
    stopChild(xvfb_);
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }
  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }
  // Runs a command against this display; returns its standard output.
  std::string run(const std::string& command) const { return sh("DISPLAY=" + name_ + " " + command + " 2>/dev/null"); }

 private:
  static void stopChild(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
    pid = -1;
  }
  int number_ = 0;
  std::string name_;
  pid_t xvfb_ = -1, wm_ = -1;
  bool ready_ = false;
  std::filesystem::path home_;
};

}  // namespace hostx
}  // namespace vztest

namespace vztest {
inline namespace hostx {

// The main of a GoogleTest program whose tests need real windows: its own Xvfb with openbox,
// Qt's xcb platform, no session bus. `run` gets the server and returns the program's status;
// listing the tests needs no display.
template <class Run>
int mainOnOwnXServer(int argc, char** argv, Run run) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]).find("gtest_list_tests") != std::string::npos) return RUN_ALL_TESTS();
  XServer x("1280x800x24", true);
  if (!x.ready()) {
    std::fprintf(stderr, "no Xvfb\n");
    return 1;
  }
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv(kSessionBus, kNoSessionBus, 1);  // unset, libdbus would start a bus on the display
  setenv("QT_NO_DBUS", "1", 1);
  return run(x);
}

}  // namespace hostx
}  // namespace vztest
