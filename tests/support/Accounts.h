#pragma once
// Throwaway users and groups for tests that run as root: each made with a name of this process's
// own and removed when the object goes away.
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/Process.h"
#include "tests/support/Wait.h"

namespace vztest {

class Accounts {
 public:
  ~Accounts() {
    for (auto it = users_.rbegin(); it != users_.rend(); ++it) made({"userdel", *it});
    for (const auto& g : groups_) made({"groupdel", g});
  }
  // A new name, made of this process's id and `tag`.
  std::string name(const std::string& tag) const { return "vzt" + std::to_string(::getpid()) + tag; }
  bool group(const std::string& tag) {
    groups_.push_back(name(tag));
    return made({"groupadd", name(tag)});
  }
  // `options` as useradd takes them: -U for a private group of its own, -g or -G for others'.
  bool user(const std::string& tag, std::vector<std::string> options) {
    users_.push_back(name(tag));
    groups_.push_back(name(tag));  // its private group, where it has one
    std::vector<std::string> argv{"useradd", "-M", "-s", "/usr/sbin/nologin"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(name(tag));
    return made(argv);
  }

 private:
  // Tried again while another process holds the user or group database (exit status 1 or 10).
  static bool made(const std::vector<std::string>& argv) {
    int status = -1;
    vztest::waitUntil([&] {
      vztest::run(argv, {}, &status);
      return status != 1 && status != 10;
    });
    return status == 0;
  }
  std::vector<std::string> users_, groups_;
};

}  // namespace vztest
