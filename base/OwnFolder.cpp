#include "base/OwnFolder.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

namespace base {
namespace {

namespace fs = std::filesystem;

// As many links as the kernel follows in one path.
constexpr int kMostLinks = 40;

std::string failure(const std::string& what) { return what + " (" + std::strerror(errno) + ")"; }

bool ownersOnly(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

bool someoneElse(uid_t uid) { return uid != 0 && uid != ::geteuid(); }

// Room for what the user and group databases return.
std::vector<char> entryBuffer() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  return std::vector<char>(size > 0 ? std::size_t(size) : 16384);
}

// The group is the owner's own (a user private group: named as its user and that user's primary
// group) and no one else is in it: no member but root or this user, and no other user whose
// primary group it is. With such groups and umask 002 the user's folders are group-writable, yet
// no other user can write there. Anything that cannot be told is someone else's.
bool groupOfOwnerAlone(uid_t owner, gid_t gid) {
  static std::mutex databases;  // the list of users is walked through state shared by the process
  std::lock_guard lock(databases);
  std::vector<char> buffer = entryBuffer();
  struct passwd pw {};
  struct passwd* user = nullptr;
  std::vector<char> groupBuffer = entryBuffer();
  struct group gr {};
  struct group* group = nullptr;
  while (::getgrgid_r(gid, &gr, groupBuffer.data(), groupBuffer.size(), &group) == ERANGE)
    groupBuffer.resize(groupBuffer.size() * 2);
  if (!group || ::getpwuid_r(owner, &pw, buffer.data(), buffer.size(), &user) != 0 || !user) return false;
  if (user->pw_gid != gid || std::strcmp(user->pw_name, group->gr_name) != 0) return false;
  for (char** name = group->gr_mem; name && *name; ++name) {
    std::vector<char> memberBuffer = entryBuffer();
    struct passwd m {};
    struct passwd* member = nullptr;
    if (::getpwnam_r(*name, &m, memberBuffer.data(), memberBuffer.size(), &member) != 0 || !member ||
        someoneElse(member->pw_uid))
      return false;
  }
  bool alone = true;
  int rc = 0;
  ::setpwent();
  while (alone && (rc = ::getpwent_r(&pw, buffer.data(), buffer.size(), &user)) == 0)
    alone = !(user->pw_gid == gid && someoneElse(user->pw_uid));
  ::endpwent();
  return alone && rc == ENOENT;
}

// Nobody but root and this user can rename or replace what the folder holds: it is theirs, and
// writable by no one else (its group being root's or this user's alone), or sticky (others may add
// there, never move what is not theirs).
bool closedToOthers(const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || !ownersOnly(st)) return false;
  if ((st.st_mode & S_ISVTX) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return (st.st_mode & S_IWOTH) == 0 && groupOfOwnerAlone(st.st_uid, st.st_gid);
}

void pushFront(std::deque<std::string>& todo, const fs::path& path) {
  std::deque<std::string> parts;
  for (const auto& part : path.relative_path())
    if (!part.empty() && part != ".") parts.push_back(part.string());
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

}  // namespace

OwnFolder OwnFolder::open(const fs::path& path, std::string* why, bool make) {
  std::string ignored;
  if (!why) why = &ignored;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec || path.empty()) {
    *why = "the state folder " + path.string() + " has no place";
    return {};
  }
  std::deque<std::string> todo;
  pushFront(todo, absolute);
  UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  fs::path where = "/";
  struct stat st {};
  if (!at || ::fstat(at.get(), &st) != 0 || !closedToOthers(st)) {
    *why = "the folder / can be changed by another user";
    return {};
  }
  int links = 0;
  while (todo.size() > 1) {
    const std::string name = todo.front();
    todo.pop_front();
    const fs::path here = name == ".." ? where.parent_path() : where / name;
    UniqueFd next(::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next && errno == ENOENT && !make) {
      why->clear();
      return {};
    }
    if (!next && errno == ENOENT) {
      const bool made = ::mkdirat(at.get(), name.c_str(), 0700) == 0;
      if (!made && errno != EEXIST) {
        *why = failure("the folder " + here.string() + " cannot be made");
        return {};
      }
      // The umask may have taken bits away; nobody else can have put anything in its place.
      if (made && ::fchmodat(at.get(), name.c_str(), 0700, 0) != 0) {
        *why = failure("the folder " + here.string() + " cannot be made owner-only");
        return {};
      }
      next.reset(::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next || ::fstat(next.get(), &st) != 0) {
      *why = failure("the folder " + here.string() + " cannot be opened");
      return {};
    }
    if (S_ISLNK(st.st_mode)) {
      // Only links that only root or this user could have put there.
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(next.get(), "", target, sizeof target);
      if (!ownersOnly(st) || ++links > kMostLinks || n <= 0 || std::size_t(n) >= sizeof target) {
        *why = "the link " + here.string() + " is not one to follow";
        return {};
      }
      const fs::path to(std::string(target, std::size_t(n)));
      pushFront(todo, to);
      if (to.is_absolute()) {
        at.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        where = "/";
      }
      continue;
    }
    if (!closedToOthers(st)) {
      *why = S_ISDIR(st.st_mode) ? "the folder " + here.string() + " can be changed by another user"
                                 : here.string() + " is not a folder";
      return {};
    }
    at = std::move(next);
    where = here;
  }

  // The folder itself: this user's own, no link, and closed to others (made so). Never "/" nor a
  // folder above another: it is made owner-only, which those must not be.
  if (todo.empty() || todo.front() == "..") {
    *why = "the state folder " + path.string() + " is no folder of its own";
    return {};
  }
  const std::string name = todo.front();
  const fs::path here = where / name;
  if (make && ::mkdirat(at.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = failure("the state folder " + here.string() + " cannot be made");
    return {};
  }
  UniqueFd found(::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!found && errno == ENOENT && !make) {
    why->clear();
    return {};
  }
  if (!found || ::fstat(found.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    *why = "the state folder " + here.string() + " is not a folder of this user's own";
    return {};
  }
  // Never through a link put in its place since: that would close another folder.
  if ((st.st_mode & 07777) != 0700 && !make) {
    *why = "the state folder " + here.string() + " is not closed to others";
    return {};
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmodat(at.get(), name.c_str(), 0700, AT_SYMLINK_NOFOLLOW) != 0) {
    *why = failure("the state folder " + here.string() + " cannot be closed to others");
    return {};
  }
  OwnFolder out;
  out.fd_.reset(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!out.fd_ || ::fstat(out.fd_.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
      (opened.st_mode & 07777) != 0700) {
    *why = "the state folder " + here.string() + " is not a folder of this user's own";
    return {};
  }
  out.path_ = here;
  return out;
}

UniqueFd OwnFolder::openFile(const std::string& name, int flags, std::string* why) const {
  const std::string path = (path_ / name).string();
  UniqueFd fd(::openat(fd_.get(), name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd) *why = failure(path + " cannot be opened");
  else if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) *why = path + " is not a file";
  else if (st.st_uid != ::geteuid()) *why = path + " is another user's";
  else return fd;
  return {};
}

std::optional<std::string> OwnFolder::read(const std::string& name, std::size_t largest, std::string* why) const {
  why->clear();
  UniqueFd fd = openFile(name, O_RDONLY, why);
  struct stat st {};
  if (!fd) {
    if (errno == ENOENT) why->clear();
    return std::nullopt;
  }
  if (::fstat(fd.get(), &st) != 0 || std::size_t(st.st_size) > largest) {
    *why = (path_ / name).string() + " is larger than any it could hold";
    return std::nullopt;
  }
  std::string text(std::size_t(st.st_size), '\0');
  std::size_t done = 0;
  for (ssize_t n = 0; done < text.size(); done += std::size_t(n)) {
    n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) n = 0;
    else if (n <= 0) break;
  }
  text.resize(done);
  return text;
}

bool OwnFolder::write(const std::string& name, const std::string& text, std::string* why) const {
  const std::string fresh = name + ".new";
  // Whatever is there (a link, a file of a write cut short) goes: the new file is made afresh.
  ::unlinkat(fd_.get(), fresh.c_str(), 0);
  UniqueFd fd(::openat(fd_.get(), fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  bool ok = bool(fd) && ::fchmod(fd.get(), 0600) == 0;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += std::size_t(n);
  }
  ok = ok && ::fsync(fd.get()) == 0;
  ok = fd.close() == 0 && ok;
  ok = ok && ::renameat(fd_.get(), fresh.c_str(), fd_.get(), name.c_str()) == 0;
  if (ok) return true;
  *why = failure((path_ / name).string() + " cannot be written");
  ::unlinkat(fd_.get(), fresh.c_str(), 0);
  return false;
}

void OwnFolder::remove(const std::string& name) const { ::unlinkat(fd_.get(), name.c_str(), 0); }

}  // namespace base
