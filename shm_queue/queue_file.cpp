#include "queue_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "queue_layout.h"
#include "wait_strategy.h"

namespace base::ringbuffer {

namespace {

bool controlCharacter(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool fail(std::string* error, std::string why) {
  if (error != nullptr) *error = std::move(why);
  return false;
}

// The semaphore id of a formatted wait-type-3 file, read through `fd`.
std::optional<std::uint64_t> namedSemaphoreOf(int fd) {
  std::uint8_t head[kWaitAreaOffset + kWaitWordOffset + 8];
  if (pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return std::nullopt;
  std::uint64_t waitType = 0;
  std::uint64_t id = 0;
  std::memcpy(&waitType, head + kWaitTypeOffset, sizeof waitType);
  std::memcpy(&id, head + kWaitAreaOffset + kWaitWordOffset, sizeof id);
  if (std::memcmp(head, kHeaderTag, kTagSize) != 0) return std::nullopt;
  if (static_cast<std::int32_t>(waitType) != kTimedNamedSemaphore) return std::nullopt;
  if (std::memcmp(head + kWaitAreaOffset, kTimedTag, kTagSize) != 0) return std::nullopt;
  return id;
}

}  // namespace

bool isSafeQueueName(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  for (unsigned char c : name) {
    if (c == '/' || controlCharacter(c)) return false;
  }
  return true;
}

bool isUsableQueuePath(const std::string& fileName, std::string* error) {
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
  for (std::size_t slash = fileName.find('/', 1); slash != std::string::npos;
       slash = fileName.find('/', slash + 1)) {
    ::mkdir(fileName.substr(0, slash).c_str(), 0700);
  }
}

bool isStillAtName(int fd, const std::string& fileName) {
  struct stat opened {};
  struct stat named {};
  if (fstat(fd, &opened) != 0 || opened.st_nlink == 0) return false;
  if (lstat(fileName.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool removeUnheldQueueFile(const std::string& fileName, std::string* error) {
  struct stat st {};
  if (lstat(fileName.c_str(), &st) != 0) return true;
  if (!S_ISREG(st.st_mode)) return fail(error, "\"" + fileName + "\" is not a regular file");
  const int fd =
      ::open(fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    return fail(error, "cannot open \"" + fileName + "\": " + std::strerror(errno));
  }
  // Every endpoint holds its file under a shared lock, so an exclusive one means nobody does.
  bool removed = false;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    fail(error, "\"" + fileName + "\" is held open by another endpoint");
  } else if (!isStillAtName(fd, fileName)) {
    fail(error, "\"" + fileName + "\" was replaced meanwhile");
  } else {
    const std::optional<std::uint64_t> semaphore = namedSemaphoreOf(fd);
    if (::unlink(fileName.c_str()) != 0) {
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
