#pragma once
// A child process for end-to-end tests: its standard input is ours to write, its standard output
// and error are read line by line into a list the test waits on. Its process group is ended when
// the object goes away.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Process.h"

namespace vztest {

class LineProcess {
 public:
  LineProcess(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    int in[2], out[2];
    if (pipe2(stop_, O_CLOEXEC) != 0 || pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      setpgid(0, 0);
      setenv(kSessionBus, kNoSessionBus, 0);  // unless it has one
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      std::string pending;
      char buf[65536];
      for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) break;
        if (p[1].revents) break;
        if (!p[0].revents) continue;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          {
            std::lock_guard g(lock_);
            lines_.push_back(pending.substr(0, nl));
            times_.push_back(std::chrono::steady_clock::now());
          }
          pending.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
      close(fd);
      std::lock_guard g(lock_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~LineProcess() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) endProcessGroup(pid_, exited_, std::chrono::seconds(3), Leftovers::kill);
    // Something outside the group may hold the output still: it is read a while longer, not to
    // its end.
    {
      std::unique_lock g(lock_);
      cv_.wait_for(g, std::chrono::seconds(3), [&] { return eof_; });
    }
    if (stop_[1] >= 0) (void)!::write(stop_[1], "", 1);
    if (reader_.joinable()) reader_.join();
    for (int fd : stop_)
      if (fd >= 0) close(fd);
  }
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void write(const std::string& line) {
    std::string l = line + "\n";
    // A process that has gone is seen by the test's next wait, not here.
    if (stdin_ >= 0 && ::write(stdin_, l.data(), l.size()) < 0) return;
  }
  void signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  // The exit status once the process has ended within the limit.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (exited_) return status_;
    const auto status = waitExit(pid_, limit);
    if (!status) return std::nullopt;
    exited_ = true;
    status_ = *status;
    return status_;
  }

  std::vector<std::string> lines() {
    std::lock_guard g(lock_);
    return lines_;
  }
  // When line `index` was read (steady clock).
  std::chrono::steady_clock::time_point timeOf(std::size_t index) {
    std::lock_guard g(lock_);
    return index < times_.size() ? times_[index] : std::chrono::steady_clock::time_point{};
  }
  // The first line from index `from` on that matches; waits up to `limit`. Sets `at` to its index.
  std::optional<std::string> waitFor(const std::function<bool(const std::string&)>& match,
                                     std::chrono::milliseconds limit, std::size_t from = 0, std::size_t* at = nullptr) {
    std::unique_lock g(lock_);
    std::size_t i = from;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (; i < lines_.size(); ++i)
        if (match(lines_[i])) {
          if (at) *at = i;
          return lines_[i];
        }
      if (eof_ || cv_.wait_until(g, until) == std::cv_status::timeout) {
        for (; i < lines_.size(); ++i)
          if (match(lines_[i])) {
            if (at) *at = i;
            return lines_[i];
          }
        return std::nullopt;
      }
    }
  }
  std::optional<std::string> waitForText(const std::string& text, std::chrono::milliseconds limit,
                                         std::size_t from = 0, std::size_t* at = nullptr) {
    return waitFor([&](const std::string& l) { return l.find(text) != std::string::npos; }, limit, from, at);
  }
  std::size_t count(const std::function<bool(const std::string&)>& match) {
    std::lock_guard g(lock_);
    std::size_t n = 0;
    for (const auto& l : lines_)
      if (match(l)) ++n;
    return n;
  }
  std::string text() {
    std::lock_guard g(lock_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stop_[2] = {-1, -1};  // a byte on it ends the reading
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  bool eof_ = false;
  bool exited_ = false;
  int status_ = -1;
};

// The process's log lines of one area (those whose area word follows the time stamp), without
// their time stamps.
inline std::vector<std::string> areaLines(LineProcess& p, const std::string& word) {
  std::vector<std::string> out;
  for (const auto& l : p.lines())
    if (auto at = l.find(word); at != std::string::npos && at <= 13) out.push_back(l.substr(at));
  return out;
}

}  // namespace vztest
