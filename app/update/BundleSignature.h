#pragma once
// The publisher's signature of a bundle: an Ed25519 signature over the list of the
// bundle's entries with their digests, kept in the bundle's "bundle-signature" file.
// The running copy checks a new bundle against the publisher key built into it before
// any of the new bundle's code can run.
//
// The list, in byte order of the paths (relative, "/"-separated), after a first line
// "vuzorud bundle files 1":
//   "d\t<path>"                       a folder
//   "f\t<x or ->\t<sha256>\t<path>"   a file, executable or not, with its digest
//   "l\t<path>\t<target>"             a symbolic link
// each line ending in "\n". The signature file itself is not listed.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vzupdate::BundleSignature {

inline constexpr const char* file = "bundle-signature";

// An entry that cannot be listed: unreadable, not a file, folder or link, a name with
// a control character, or a link that leaves the bundle.
class ListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string digestList(const std::filesystem::path& bundle);  // throws ListError
// Writes the signature file with the 64-byte Ed25519 secret key (the publisher's tool).
void sign(const std::filesystem::path& bundle, const unsigned char* secretKey);

}  // namespace vzupdate::BundleSignature
