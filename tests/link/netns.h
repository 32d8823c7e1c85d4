#pragma once
// Network namespaces that one test makes and removes again: veth links between them,
// commands and daemons run inside them, and threads that enter them (every socket a
// thread creates belongs to the namespace the thread is in, wherever it is used later).
// Names carry the process id, so tests stay apart under `ctest -j`.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Peers.h"

namespace derurid::test {

// Moves the calling thread into namespace `ns` for good.
inline bool enter_netns(const std::string& ns) {
  const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

// Runs `f` to its end on a thread inside namespace `ns` and returns its result.
template <class F>
auto in_netns(const std::string& ns, F f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  std::optional<R> out;
  std::exception_ptr err;
  std::thread t([&] {
    try {
      if (!enter_netns(ns)) throw std::runtime_error("cannot enter namespace " + ns);
      out.emplace(f());
    } catch (...) {
      err = std::current_exception();
    }
  });
  t.join();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

inline bool shell_ok(const std::vector<std::string>& argv) {
  int status = -1;
  vztest::run(argv, {}, &status);
  return status == 0;
}

class Netns {
 public:
  Netns() : tag_(std::to_string(::getpid() % 100000)) {}
  ~Netns() {
    for (auto& d : daemons_) d.stop();
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) shell_ok({"ip", "netns", "del", *it});
  }
  Netns(const Netns&) = delete;

  // Empty when this machine cannot make namespaces (not root, no iproute2, not allowed).
  static std::string unavailable() {
    if (::geteuid() != 0) return "network namespaces need root";
    if (!vztest::haveProgram("ip")) return "network namespaces need iproute2 (ip)";
    return {};
  }

  // A namespace with its loopback up; its full name, or empty when it cannot be made.
  std::string make(const std::string& suffix) {
    std::string ns = "dd" + tag_ + suffix;
    if (!shell_ok({"ip", "netns", "add", ns})) return {};
    made_.push_back(ns);
    shell_ok({"ip", "-n", ns, "link", "set", "lo", "up"});
    return ns;
  }
  // An interface name of this test (at most 15 characters).
  std::string ifname(const std::string& suffix) const { return "dd" + tag_ + suffix; }

  // A veth pair between two namespaces, each end with an address ("10.1.2.3/24") and up.
  bool veth(const std::string& ns_a, const std::string& if_a, const std::string& addr_a, const std::string& ns_b,
            const std::string& if_b, const std::string& addr_b) {
    return shell_ok({"ip", "link", "add", if_a, "netns", ns_a, "type", "veth", "peer", "name", if_b, "netns", ns_b}) &&
           shell_ok({"ip", "-n", ns_a, "addr", "add", addr_a, "dev", if_a}) &&
           shell_ok({"ip", "-n", ns_b, "addr", "add", addr_b, "dev", if_b}) &&
           shell_ok({"ip", "-n", ns_a, "link", "set", if_a, "up"}) &&
           shell_ok({"ip", "-n", ns_b, "link", "set", if_b, "up"});
  }

  // Runs a command inside `ns` to its end; true when it exited 0.
  static bool exec(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return shell_ok(argv);
  }
  // Its standard output.
  static std::string output(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return vztest::run(argv);
  }
  // Loads an nftables ruleset text into `ns`.
  bool nft(const std::string& ns, const std::string& rules, const std::string& dir) {
    const std::string file = dir + "/rules-" + std::to_string(counter_++) + ".nft";
    std::ofstream(file) << rules;
    return exec(ns, {"nft", "-f", file});
  }
  // A daemon inside `ns`, stopped with the namespaces; its output goes to `log`.
  vztest::Process& daemon(const std::string& ns, std::vector<std::string> argv, const std::string& log) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    daemons_.emplace_back(argv, std::map<std::string, std::string>{}, log);
    return daemons_.back();
  }

 private:
  std::string tag_;
  std::vector<std::string> made_;
  std::deque<vztest::Process> daemons_;
  int counter_ = 0;
};

inline std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace derurid::test
