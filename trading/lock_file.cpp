#include "trading/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace zirediru {

LockFile::LockFile(std::string fileName, std::chrono::milliseconds retryPause)
    : fileName_(std::move(fileName)), retryPause_(retryPause) {}

LockFile::~LockFile() { release(); }

void LockFile::release() {
  // Closing the descriptor lets go of the flock.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  held_ = false;
}

int LockFile::lock(std::chrono::milliseconds timeout) {
  if (fileName_.empty()) {
    lastError_ = "empty file name";
    return kNoName;
  }
  release();
  fd_ = ::open(fileName_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    lastError_ = std::strerror(errno);
    return kSystemError;
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      lastError_ = std::strerror(errno);
      release();
      return kSystemError;
    }
    if (std::chrono::steady_clock::now() - start >= timeout) {
      lastError_ = "try_lock failed";
      release();
      return kHeldElsewhere;
    }
    std::this_thread::sleep_for(retryPause_);
  }
  // Emptied only once held, so a file another client holds is never touched.
  if (::ftruncate(fd_, 0) != 0) {
    lastError_ = std::strerror(errno);
    release();
    return kSystemError;
  }
  held_ = true;
  lastError_.clear();
  return 0;
}

bool isLockHeldElsewhere(const std::string& fileName) {
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno != ENOENT;
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  const bool held = result != 0;  // refused, or another error: counted as alive
  ::close(fd);                    // lets go of a lock taken just now
  return held;
}

}  // namespace zirediru
