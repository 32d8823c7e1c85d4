#pragma once
// What /proc tells about a running process: resident memory, threads and open descriptors,
// for tests and benchmarks that watch a peer for leaks. Nothing (or -1) once it is gone.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vztest {

// A number field of /proc/<pid>/status ("VmRSS", "Threads"); -1 when absent.
inline long procStatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

inline long residentKiB(pid_t pid) { return procStatusField(pid, "VmRSS"); }
inline long threadCount(pid_t pid) { return procStatusField(pid, "Threads"); }

inline long openDescriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

// The threads of `pid` with this name (/proc/<pid>/task/*/comm); -1 when the process is gone.
inline long threadsNamed(pid_t pid, const std::string& name) {
  std::error_code ec;
  long n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return ec ? -1 : n;
}

}  // namespace vztest
