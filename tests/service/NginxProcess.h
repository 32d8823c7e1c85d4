#pragma once
// nginx in the foreground with the repository's configuration for several service processes
// (service/deploy/nginx-rooms.conf), its placeholders filled in; stopped when dropped.
// VZ_NGINX is its binary (empty when there is none) and VZ_NGINX_CONF the configuration.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/Wait.h"

extern char** environ;

namespace vztest {

namespace fs = std::filesystem;

inline bool haveNginx() { return std::string_view(VZ_NGINX).size() > 0; }

inline std::uint16_t freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

inline std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// nginx in the foreground with the repository's configuration, its placeholders filled in.
// nginx in front of two service processes on loopback.
class Nginx {
 public:
  Nginx(std::uint16_t service1, std::uint16_t service2) {
    char dir[] = "/tmp/vz-nginx-XXXXXX";
    prefix_ = ::mkdtemp(dir);
    port_ = freePort();
    std::string conf = readFile(VZ_NGINX_CONF);
    auto fill = [&](const std::string& name, const std::string& value) {
      conf = std::regex_replace(conf, std::regex("@" + name + "@"), value);
    };
    fill("PREFIX", prefix_.string());
    fill("LISTEN", "127.0.0.1:" + std::to_string(port_));
    fill("SERVICE1", "127.0.0.1:" + std::to_string(service1));
    fill("SERVICE2", "127.0.0.1:" + std::to_string(service2));
    std::ofstream(prefix_ / "nginx.conf") << conf;
    const std::string c = (prefix_ / "nginx.conf").string(), e = (prefix_ / "error.log").string(),
                      p = prefix_.string() + "/";
    std::vector<std::string> args{VZ_NGINX, "-p", p, "-c", c, "-e", e, "-g", "daemon off;"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, VZ_NGINX, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    vztest::waitUntil([&] { return ready(); });
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(prefix_, ec);
  }
  bool ready() const {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }  // the master; its workers are its children
  std::string log() const { return readFile(prefix_ / "error.log"); }

 private:
  fs::path prefix_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};


}  // namespace vztest
