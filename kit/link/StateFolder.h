#pragma once
// A folder of small files that hold secrets or tokens (identity.bin, hosts.json,
// paired.json): the folder is owner-only (0700), reached by a way no other user can change
// (base/OwnFolder.h), every file is owner-only (0600), written whole through a temporary file
// and a rename, and never read or written through a symbolic link.
//
// Threads: no state of its own; callers serialise writes of one file.
#include <filesystem>
#include <optional>
#include <string>

#include "base/OwnFolder.h"
#include "kit/protocol/Bytes.h"

namespace zuzoze {

class StateFolder {
 public:
  // A relative path is taken relative to the current folder. Creates the folder
  // with its missing parents, each owner-only whatever the umask; an existing folder
  // of this user is made owner-only, its parents are left as they are.
  // A folder that cannot be made, or whose way another user could change, fails the later
  // reads and writes; trouble() says why.
  explicit StateFolder(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  // Whether the folder is this user's own and no one else's to enter (not a symbolic link).
  bool ownerOnly() const;
  // The file's bytes; nothing when it is missing, unreadable or a symbolic link.
  std::optional<Bytes> read(const std::string& name) const;
  // Replaces the file atomically; false when any step failed (the old file then stays).
  bool write(const std::string& name, ByteView bytes) const;
  // Why the folder could not be opened; empty when it was.
  const std::string& trouble() const { return trouble_; }

  // The file of a folder of this user's alone, for a reader that must leave things as it found
  // them: the folder is neither made nor changed. Nothing when either is missing or not as said,
  // or the file is a link or another user's.
  static std::optional<Bytes> peek(const std::filesystem::path& folder, const std::string& name);

 private:
  std::string trouble_;
  base::OwnFolder folder_;
  std::filesystem::path path_;
};

}  // namespace zuzoze
