#include "app/update/BundleArchive.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <string>

namespace vzupdate::BundleArchive {

namespace fs = std::filesystem;

namespace {

struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// The entry's path relative to the target: "." components dropped, nothing absolute,
// no "..". Empty for the archive's own root ("./").
std::optional<fs::path> relativePath(const char* name) {
  if (!name || !*name || name[0] == '/') return std::nullopt;
  fs::path out;
  for (const auto& part : fs::path(name)) {
    if (part == "..") return std::nullopt;
    if (part == "." || part.empty()) continue;
    out /= part;
  }
  return out;
}

[[noreturn]] void fail(const std::string& what, archive* a = nullptr) {
  const char* detail = a ? archive_error_string(a) : nullptr;
  throw Error(detail ? what + ": " + detail : what);
}

bool within(const fs::path& p, const fs::path& root) {
  auto a = root.begin();
  auto b = p.begin();
  for (; a != root.end(); ++a, ++b) {
    if (b == p.end() || *a != *b) return false;
  }
  return true;
}

}  // namespace

bool staysInside(const fs::path& link, const fs::path& root) {
  std::error_code ec;
  const fs::path realRoot = fs::canonical(root, ec);
  if (ec) return false;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec || target.is_absolute()) return false;
  // Resolved from the link's folder, so the links on the way count, even when the
  // link itself points at nothing.
  const fs::path real = fs::weakly_canonical(link.parent_path() / target, ec);
  return !ec && within(real, realRoot);
}

void unpack(const fs::path& archivePath, const fs::path& targetIn) {
  // libarchive refuses to write through any link on the way, ours included: resolve them.
  const fs::path target = fs::canonical(targetIn);
  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  if (!in || !out) fail("out of memory");
  archive_read_support_filter_all(in.get());
  archive_read_support_format_tar(in.get());
  archive_read_support_format_zip(in.get());
  // Entry names are judged above and then placed under the (absolute) target; libarchive
  // still refuses ".." and writing through a link.
  archive_write_disk_set_options(out.get(),
                                 ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_filename(in.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK)
    fail("cannot open the archive", in.get());

  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) fail("cannot read the archive", in.get());
    const char* name = archive_entry_pathname(entry);
    const auto rel = relativePath(name);
    if (!rel) fail(std::string("refused path ") + (name ? name : "(none)"));
    if (rel->empty()) continue;

    if (const char* hardlink = archive_entry_hardlink(entry)) {
      const auto linkRel = relativePath(hardlink);
      if (!linkRel || linkRel->empty()) fail(std::string("refused link ") + hardlink);
      archive_entry_set_hardlink(entry, (target / *linkRel).c_str());
    } else {
      const auto type = archive_entry_filetype(entry);
      if (type == AE_IFLNK) {
        const char* to = archive_entry_symlink(entry);
        const fs::path resolved = to ? (rel->parent_path() / to).lexically_normal() : fs::path();
        if (!to || !*to || to[0] == '/' || resolved.empty() || *resolved.begin() == "..")
          fail(std::string("refused link ") + name);
      } else if (type != AE_IFREG && type != AE_IFDIR) {
        fail(std::string("refused special file ") + name);
      }
    }
    archive_entry_set_pathname(entry, (target / *rel).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) fail("cannot write " + rel->string(), out.get());
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int d = archive_read_data_block(in.get(), &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK) fail("cannot read " + rel->string(), in.get());
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
        fail("cannot write " + rel->string(), out.get());
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) fail("cannot finish " + rel->string(), out.get());
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) fail("cannot finish the unpacking", out.get());
  // Each link was judged alone as it arrived; links through other links are judged now.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ec) && !staysInside(it->path(), target)) fail("refused link " + it->path().string());
  }
  if (ec) fail("cannot list the unpacked files: " + ec.message());
}

}  // namespace vzupdate::BundleArchive
