#include "file_mapping_volume.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "mapping_guard.h"
#include "queue_file.h"
#include "queue_layout.h"

namespace base::ringbuffer {

FileMappingVolume::~FileMappingVolume() { close(); }

void FileMappingVolume::close() {
  MappingGuard::remove(guard_);
  guard_ = MappingGuard::kNone;
  if (base_ != nullptr) ::munmap(base_, size_);
  if (fd_ >= 0) ::close(fd_);  // also drops the shared lock
  base_ = nullptr;
  size_ = 0;
  fd_ = -1;
}

bool FileMappingVolume::fail(std::string why) {
  error_ = "\"" + fileName_ + "\": " + std::move(why);
  close();
  return false;
}

bool FileMappingVolume::mapWhole(std::uint64_t size) {
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (base == MAP_FAILED) return false;
  guard_ = MappingGuard::add(base, mappedReach(size), fd_);
  if (guard_ == MappingGuard::kNone) {
    // Unguarded, a peer cutting the file short would kill the process.
    ::munmap(base, size);
    errno = EMFILE;
    return false;
  }
  base_ = base;
  size_ = size;
  return true;
}

bool FileMappingVolume::lost() const { return MappingGuard::lost(guard_); }

bool FileMappingVolume::cutShort() {
  std::lock_guard lock(fileMutex_);
  if (fd_ < 0 || base_ == nullptr) return false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) >= size_) return false;
  // As an access that met the cut would: nothing of ours reaches the file again, and a raise of
  // SIGBUS is no longer taken for a handler's re-raise of this cut.
  MappingGuard::markLost(guard_);
  return true;
}

void FileMappingVolume::releaseFile() {
  std::lock_guard lock(fileMutex_);
  if (fd_ < 0) return;
  MappingGuard::forgetFile(guard_);
  // Unlocked explicitly: the mapping keeps the open file, and with it the lock, after a close.
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

void FileMappingVolume::unholdFile() {
  std::lock_guard lock(fileMutex_);
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

bool FileMappingVolume::replaced() {
  std::lock_guard lock(fileMutex_);
  return fd_ >= 0 && !isStillAtName(fd_, fileName_);
}

std::uint64_t FileMappingVolume::mappedReach(std::uint64_t size) {
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

bool FileMappingVolume::open(const std::string& fileName) {
  close();
  fileName_ = fileName;
  error_.clear();
  if (!isUsableQueuePath(fileName, &error_)) return false;
  QueueDirectory directory;
  if (!directory.open(fileName, &error_)) return fail(error_);
  // O_NONBLOCK keeps a FIFO planted at the name from blocking the open.
  fd_ = ::openat(directory.fd(), directory.leaf().c_str(),
                 O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd_ < 0) return fail(std::strerror(errno));
  // Whoever else could write the file could also truncate it under our mapping, and a write
  // through the mapping past its new end kills the process.
  if (std::string why = untrustedQueueFile(fd_); !why.empty()) return fail(std::move(why));
  // Shared with other endpoints; only a process replacing the file holds it exclusively.
  if (flock(fd_, LOCK_SH | LOCK_NB) != 0) return fail("being replaced");
  if (!directory.holds(fd_)) return fail("removed or replaced while opening");
  struct stat st {};
  if (fstat(fd_, &st) != 0) return fail(std::strerror(errno));
  // A queue file is made empty, then given its size: a maker still at work.
  if (st.st_size <= 0) return fail(kBeingMade);
  if (!mapWhole(static_cast<std::uint64_t>(st.st_size))) return fail(std::strerror(errno));
  return true;
}

bool FileMappingVolume::create(const std::string& fileName, std::uint64_t size) {
  close();
  fileName_ = fileName;
  error_.clear();
  if (!isUsableQueuePath(fileName, &error_)) return false;
  if (size == 0 || size > static_cast<std::uint64_t>(INT64_MAX)) return fail("bad size");
  QueueDirectory directory;
  if (!directory.open(fileName, &error_)) return fail(error_);
  const char* leaf = directory.leaf().c_str();
  fd_ = ::openat(directory.fd(), leaf,
                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd_ < 0) return fail(std::strerror(errno));
  // Between the creation and the lock another process may have removed the new file; it is
  // ours only when it is still at the name once locked.
  if (flock(fd_, LOCK_SH | LOCK_NB) != 0) return fail("being replaced");
  if (!directory.holds(fd_)) return fail("removed while being created");
  const int reserved = ::posix_fallocate(fd_, 0, static_cast<off_t>(size));
  if (reserved != 0) {
    ::unlinkat(directory.fd(), leaf, 0);
    return fail(std::strerror(reserved));
  }
  if (!mapWhole(size)) {
    const int mapError = errno;
    ::unlinkat(directory.fd(), leaf, 0);
    return fail(std::strerror(mapError));
  }
  return true;
}

}  // namespace base::ringbuffer
