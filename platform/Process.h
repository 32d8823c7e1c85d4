#pragma once
// Starting a process that outlives this one, and where this process's output goes.
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Starts `program` with `arguments` (without the program's own name) and exactly the
// environment `environment` ("NAME=value" texts), in a session of its own, its standard
// input, output and error on the null device and no other descriptor of this process
// open. Does not wait for it; returns its process id. Throws std::system_error.
int startDetached(const std::string& program, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment);

// The path of the regular file that descriptor `fd` writes to; nothing for a terminal,
// a pipe, a removed file or anything else.
std::optional<std::string> regularFilePath(int fd);

}  // namespace platform
