// Starts the real rendezvous service as a child process on a free loopback port and stops it
// when dropped. Its log (standard error) goes to a temporary file the test can read.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Process.h"

extern char** environ;

namespace vztest {

class ServiceProcess {
 public:
  // `binary` runs another build of the service than this one's (as VZ_SERVICE_BIN does).
  explicit ServiceProcess(std::vector<std::string> args = {}, bool expect_ready = true, std::string binary = {}) {
    char log_template[] = "/tmp/vz-service-log-XXXXXX";
    int log_fd = ::mkstemp(log_template);
    if (log_fd < 0) throw std::runtime_error("mkstemp");
    log_path_ = log_template;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

    bool has_listen = false;
    for (auto& a : args) has_listen |= a == "--listen";
    // VZ_SERVICE_BIN in the environment runs another build, to compare two in one sitting.
    const char* other = std::getenv("VZ_SERVICE_BIN");
    if (binary.empty()) binary = other && *other ? other : VZ_SERVICE_BIN;
    std::vector<std::string> argv{binary};
    if (!has_listen) argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, log_fd, 2);
    int rc = ::posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(log_fd);
    if (rc != 0) throw std::runtime_error("cannot start the service");
    out_fd_ = out[0];
    if (expect_ready) read_ready();
  }

  ~ServiceProcess() {
    stop();
    if (out_fd_ >= 0) ::close(out_fd_);
    ::unlink(log_path_.c_str());
  }

  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" and the prefix the service printed.
  const std::string& base_url() const { return base_url_; }
  pid_t pid() const { return pid_; }

  // Waits for the process to end by itself; its exit status, or -1 after the time limit.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto status = waitExit(pid_, limit);
    if (!status) return -1;
    pid_ = -1;
    return *status;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (wait_exit(std::chrono::seconds(5)) < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // Everything the service logged so far.
  std::string log() const {
    std::ifstream f(log_path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  void read_ready() {
    std::string line;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{out_fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        throw std::runtime_error("the service did not start: " + log());
      char buf[256];
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("the service ended at start: " + log());
      line.append(buf, static_cast<std::size_t>(n));
    }
    line.resize(line.find('\n'));
    // "listening on ws://127.0.0.1:PORT/prefix"
    auto scheme = line.find("://");
    auto colon = line.find(':', scheme + 3);
    if (scheme == std::string::npos || colon == std::string::npos) throw std::runtime_error("odd line: " + line);
    auto slash = line.find('/', colon);
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1, slash - colon - 1)));
    std::string prefix = slash == std::string::npos ? "" : line.substr(slash);
    bool tls = line.compare(scheme - 3, 3, "wss") == 0;
    base_url_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + prefix;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string base_url_;
  std::string log_path_;
};

}  // namespace vztest
