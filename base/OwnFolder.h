#pragma once
// A folder of this user's own, closed to others, held by a descriptor: what is kept there decides
// what the monitors show, so no other user may change what the path leads to between a check and
// a use. The way to it is walked from "/" one folder at a time, each checked on its descriptor:
// every folder on the way must be root's or this user's and writable by no one else (but a
// sticky one such as /tmp, where others cannot move what is not theirs; and a group-writable one
// whose group is its owner's own with no one else in it, as umask 002 with user private groups
// makes them); links on the way are followed only from such a folder, and the folder itself must
// be no link. Folders made on the way are made owner-only whatever the umask. Every file in it is
// then made, read, renamed and removed relative to the descriptor, never through a link.
//
// Threads: no state but the descriptor; callers serialise writes of one file.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "base/Handles.h"

namespace base {

class OwnFolder {
 public:
  OwnFolder() = default;
  // Opens `path` (a relative one from the current folder), making it and its missing parents.
  // Not open, with the reason naming the folder at fault in `why`, where the way to it or the
  // folder itself could be changed by another user or is not this user's.
  // With `make` false nothing is made or changed: a folder missing on the way, or not closed to
  // others already, is not open (`why` empty where it is only missing).
  static OwnFolder open(const std::filesystem::path& path, std::string* why, bool make = true);

  explicit operator bool() const { return bool(fd_); }
  const std::filesystem::path& path() const { return path_; }

  // A file in the folder, opened with `flags` (O_CREAT makes it 0600); never through a link, and
  // only a regular file. Null, with the reason, otherwise.
  UniqueFd openFile(const std::string& name, int flags, std::string* why) const;
  // The file's text, of at most `largest` bytes, a regular file of this user's. Nothing, with
  // `why` empty, when there is none; with the reason when there is one that cannot be taken.
  std::optional<std::string> read(const std::string& name, std::size_t largest, std::string* why) const;
  // Replaces the file whole, owner-only: written to a new file and renamed into place. False,
  // with the reason, when a step failed (the old file then stays).
  bool write(const std::string& name, const std::string& text, std::string* why) const;
  // Removes the file, if any.
  void remove(const std::string& name) const;

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace base
