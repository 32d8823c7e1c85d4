#include "platform/linux/wayland/RestoreToken.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "base/OwnFolder.h"

namespace platform::wayland {

namespace {

// Less than any token a portal hands out would fill.
constexpr std::size_t kLargestToken = 4096;

struct Place {
  std::filesystem::path folder;
  std::string name;
};

std::optional<Place> placeOf(const std::string& path) {
  const std::filesystem::path p(path);
  if (path.empty() || !p.has_filename()) return std::nullopt;
  return Place{p.parent_path().empty() ? std::filesystem::path(".") : p.parent_path(), p.filename().string()};
}

// The token's folder where it is there already: reading or forgetting a token makes nothing.
// One that another user could have written to is not read from (the token there may be theirs);
// a write closes it first.
base::OwnFolder existing(const std::filesystem::path& folder, bool reading, std::string* why) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return {};
  if (reading && S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *why = "the folder " + folder.string() + " was open to others to write";
    return {};
  }
  return base::OwnFolder::open(folder, why);
}

}  // namespace

// Every step relative to the folder that was checked, never by its path again: another user who
// swaps the folder for a link meanwhile changes nothing of theirs and reads nothing of ours.
std::string readToken(const std::string& path, std::string* why) {
  std::string ignored;
  if (!why) why = &ignored;
  why->clear();
  const auto place = placeOf(path);
  if (!place) return {};
  const auto folder = existing(place->folder, true, why);
  if (!folder) return {};
  const auto text = folder.read(place->name, kLargestToken, why);
  return text ? text->substr(0, text->find('\n')) : std::string();
}

void writeToken(const std::string& path, const std::string& token, std::string* why) {
  std::string ignored;
  if (!why) why = &ignored;
  why->clear();
  const auto place = placeOf(path);
  if (!place) return;
  if (const auto folder = base::OwnFolder::open(place->folder, why)) folder.write(place->name, token + "\n", why);
}

void deleteToken(const std::string& path, std::string* why) {
  std::string ignored;
  if (!why) why = &ignored;
  why->clear();
  const auto place = placeOf(path);
  if (!place) return;
  if (const auto folder = existing(place->folder, false, why)) folder.remove(place->name);
}

}  // namespace platform::wayland
