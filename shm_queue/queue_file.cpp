/*
 * Locates, checks and removes queue files on disk. QueueDirectory walks a file name's directories
 * one component at a time without following links, accepts the last one only if it belongs to this
 * user or root and others cannot write it (unless sticky), and keeps its descriptor and the leaf
 * name for lookups relative to it. removeUnheldQueueFile opens the file through that directory,
 * locks it exclusively without blocking, confirms the name still refers to the locked file, then
 * unlinks it and the named semaphore its header records. The name and path checks are string tests
 * only.
 */
#include "queue_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "named_semaphore.h"
#include "queue_layout.h"

namespace base::ringbuffer {

namespace {

bool controlCharacter(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool fail(std::string* error, std::string why) {
  if (error != nullptr) *error = std::move(why);
  return false;
}

// The semaphore id of a formatted wait-type-3 file, read through `fd`.
std::optional<std::uint64_t> namedSemaphoreOf(int fd) {
  // Covers the header tag, the wait type and the 8-byte id word; a shorter file yields nothing.
  std::uint8_t head[kWaitAreaOffset + kWaitWordOffset + 8];
  if (pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return std::nullopt;
  std::uint64_t waitType = 0;
  std::uint64_t id = 0;
  std::memcpy(&waitType, head + kWaitTypeOffset, sizeof waitType);
  std::memcpy(&id, head + kWaitAreaOffset + kWaitWordOffset, sizeof id);
  // The id counts only when both tags match and the wait type is the timed named semaphore.
  if (std::memcmp(head, kHeaderTag, kTagSize) != 0) return std::nullopt;
  if (static_cast<std::int32_t>(waitType) != kTimedNamedSemaphore) return std::nullopt;
  if (std::memcmp(head + kWaitAreaOffset, kTimedTag, kTagSize) != 0) return std::nullopt;
  return id;
}

}  // namespace

bool isSafeQueueName(std::string_view name) {
  // Any "..", even inside "a..b", rejects the name, and with the slash test below the result is
  // always a single path component.
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  for (unsigned char c : name) {
    if (c == '/' || controlCharacter(c)) return false;
  }
  return true;
}

bool isUsableQueuePath(const std::string& fileName, std::string* error) {
  // Control characters are checked only in the last component; "q/" leaves it empty and "q/.."
  // leaves "..", both rejected.
  if (fileName.find('\0') != std::string::npos) return fail(error, "file name holds a NUL");
  const std::size_t slash = fileName.rfind('/');
  const std::string_view last =
      std::string_view(fileName).substr(slash == std::string::npos ? 0 : slash + 1);
  if (last.empty() || last == "." || last == "..") {
    return fail(error, "\"" + fileName + "\" does not name a file");
  }
  for (unsigned char c : last) {
    if (controlCharacter(c)) return fail(error, "file name holds a control character");
  }
  return true;
}

void makeParentDirectories(const std::string& fileName) {
  QueueDirectory directory;
  // Nothing is reported; a later open of the same name reports what went wrong.
  directory.open(fileName, nullptr, true);
}

QueueDirectory::~QueueDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

bool QueueDirectory::open(const std::string& fileName, std::string* error, bool create) {
  // Reopening drops the earlier directory first, so a failed open leaves fd_ at -1.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  const std::size_t slash = fileName.rfind('/');
  leaf_ = fileName.substr(slash == std::string::npos ? 0 : slash + 1);
  const std::string path = slash == std::string::npos ? "" : fileName.substr(0, slash + 1);
  // A name without a slash checks the working directory itself.
  int dir = ::open(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(error, std::string("cannot open the queue root: ") + strerror(errno));
  std::string walked = path.starts_with('/') ? "/" : "";
  for (std::size_t at = 0; at < path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    at = end + 1;
    // Empty parts from doubled slashes and "." are skipped; walked serves only the error text.
    if (part.empty() || part == ".") continue;
    walked += part + "/";
    // A failure here, such as EEXIST, is ignored: the openat right after it reports any real
    // problem.
    if (create) ::mkdirat(dir, part.c_str(), 0700);
    // With O_DIRECTORY, O_NOFOLLOW makes a symbolic link fail with ENOTDIR; errno is saved before
    // close can change it.
    const int next = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int openError = errno;
    ::close(dir);
    if (next < 0) {
      return fail(error, "\"" + walked + "\": " +
                             (openError == ENOTDIR ? std::string("not a directory (or a link)")
                                                   : std::string(strerror(openError))));
    }
    dir = next;
  }
  struct stat st {};
  if (fstat(dir, &st) != 0) {
    ::close(dir);
    return fail(error, "cannot read \"" + walked + "\": " + strerror(errno));
  }
  // Root-owned mode 1777 passes, while mode 0777 fails for lack of the sticky bit.
  const bool ownerTrusted = st.st_uid == ::geteuid() || st.st_uid == 0;
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
  if (!ownerTrusted || othersWrite) {
    ::close(dir);
    return fail(error,
                "directory \"" + (walked.empty() ? std::string(".") : walked) + "\" " +
                    (ownerTrusted ? "is writable by group or others" : "belongs to another user"));
  }
  fd_ = dir;
  return true;
}

bool QueueDirectory::holds(int fd) const {
  struct stat opened {};
  struct stat named {};
  // A link count of 0 means the file was unlinked; a match means the leaf, looked up without
  // following a link, still names this inode.
  if (fstat(fd, &opened) != 0 || opened.st_nlink == 0) return false;
  if (fstatat(fd_, leaf_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

std::string untrustedQueueFile(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  // An empty string is the only success value.
  if (st.st_uid != ::geteuid()) return "owned by another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  return {};
}

bool isStillAtName(int fd, const std::string& fileName) {
  struct stat opened {};
  struct stat named {};
  if (fstat(fd, &opened) != 0 || opened.st_nlink == 0) return false;
  // Unlike holds, this resolves the whole path again from the name.
  if (lstat(fileName.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool removeUnheldQueueFile(const std::string& fileName, std::string* error) {
  QueueDirectory directory;
  if (!directory.open(fileName, error)) return false;
  const char* leaf = directory.leaf().c_str();
  struct stat st {};
  // A name that does not exist counts as removed.
  if (fstatat(directory.fd(), leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
  if (!S_ISREG(st.st_mode)) return fail(error, "\"" + fileName + "\" is not a regular file");
  const int fd =
      ::openat(directory.fd(), leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    return fail(error, "cannot open \"" + fileName + "\": " + std::strerror(errno));
  }
  // Every endpoint holds its file under a shared lock, so an exclusive one means nobody does.
  bool removed = false;
  // Trust, then lock, then holds: the name is confirmed to be the very file that was locked before
  // it is unlinked.
  if (const std::string why = untrustedQueueFile(fd); !why.empty()) {
    fail(error, "\"" + fileName + "\" is " + why + ": not replaced");
  } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    fail(error, "\"" + fileName + "\" is held open by another endpoint");
  } else if (!directory.holds(fd)) {
    fail(error, "\"" + fileName + "\" was replaced meanwhile");
  } else {
    // The id is read before the unlink, and the semaphore goes only once the file is gone, so a
    // failed unlink leaves both.
    const std::optional<std::uint64_t> semaphore = namedSemaphoreOf(fd);
    if (::unlinkat(directory.fd(), leaf, 0) != 0) {
      fail(error, "cannot remove \"" + fileName + "\": " + std::strerror(errno));
    } else {
      removed = true;
      if (semaphore) NamedSemaphore::remove(*semaphore);
    }
  }
  ::close(fd);
  return removed;
}

}  // namespace base::ringbuffer
