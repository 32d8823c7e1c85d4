#pragma once
// Unpacking a release archive (tar with any compression, or ZIP) in process.
#include <filesystem>
#include <stdexcept>

namespace vzupdate::BundleArchive {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Unpacks `archive` into the existing folder `target`. Refuses (throws Error) an entry
// with an absolute path or a ".." component, a link whose target leaves `target`, and
// anything that is not a file, a folder or a link; files lose set-user-id bits and keep
// their execute bits. What was written before a refusal stays: the caller removes
// `target`.
void unpack(const std::filesystem::path& archive, const std::filesystem::path& target);

// Whether the symbolic link `link` is relative and, followed, stays inside the folder
// `root` (a link to a missing item is judged by the part of its path that exists).
bool staysInside(const std::filesystem::path& link, const std::filesystem::path& root);

}  // namespace vzupdate::BundleArchive
