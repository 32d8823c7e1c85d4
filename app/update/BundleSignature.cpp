#include "app/update/BundleSignature.h"

#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "app/update/BundleArchive.h"
#include "kit/protocol/Json.h"
#include "kit/update/FileDigest.h"

namespace vzupdate::BundleSignature {

namespace fs = std::filesystem;

namespace {
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}
}  // namespace

std::string digestList(const fs::path& bundle) {
  std::vector<std::pair<std::string, std::string>> lines;  // path -> line
  std::error_code ec;
  fs::recursive_directory_iterator it(bundle, ec), end;
  if (ec) throw ListError("cannot list " + bundle.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) throw ListError("cannot list " + bundle.string() + ": " + ec.message());
    const fs::path& p = it->path();
    const std::string rel = p.lexically_relative(bundle).generic_string();
    if (rel == file) continue;
    if (hasControl(rel)) throw ListError("a name holds a control character");
    const auto status = it->symlink_status(ec);
    if (ec) throw ListError(rel + ": " + ec.message());
    std::string line;
    if (fs::is_symlink(status)) {
      const fs::path target = fs::read_symlink(p, ec);
      if (ec) throw ListError(rel + ": " + ec.message());
      if (target.is_absolute() || !BundleArchive::staysInside(p, bundle))
        throw ListError(rel + ": the link leaves the bundle");
      if (hasControl(target.string())) throw ListError("a link target holds a control character");
      line = "l\t" + rel + "\t" + target.string();
    } else if (fs::is_directory(status)) {
      line = "d\t" + rel;
    } else if (fs::is_regular_file(status)) {
      const bool exec = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
      std::string digest;
      try {
        digest = zuzoze::sha256Hex(p);
      } catch (const fs::filesystem_error& e) {
        throw ListError(e.what());
      }
      line = std::string("f\t") + (exec ? "x" : "-") + "\t" + digest + "\t" + rel;
    } else {
      throw ListError(rel + ": not a file, folder or link");
    }
    lines.emplace_back(rel, line + "\n");
  }
  std::sort(lines.begin(), lines.end());
  std::string out = "vuzorud bundle files 1\n";
  for (const auto& [rel, line] : lines) out += line;
  return out;
}

void sign(const fs::path& bundle, const unsigned char* secretKey) {
  const std::string list = digestList(bundle);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(list.data()), list.size(), secretKey);
  std::ofstream(bundle / file, std::ios::binary | std::ios::trunc)
      << zuzoze::json::base64Encode(zuzoze::ByteView(sig, sizeof sig)) << "\n";
}

}  // namespace vzupdate::BundleSignature
