#pragma once

#include <string>
#include <string_view>

namespace base::ringbuffer {

// True for a queue name that stays inside the directory it is joined to: not empty, and no '/',
// "..", NUL or other control character. For callers that build queue paths from outside input.
bool isSafeQueueName(std::string_view name);

// True when `fileName` can name a queue file: no NUL anywhere, and a last component that is not
// empty, "." or ".." and holds no control character. Otherwise the reason goes to `error`.
bool isUsableQueuePath(const std::string& fileName, std::string* error = nullptr);

// Makes the missing parent directories of `fileName`, owner-only, walking them as QueueDirectory
// does; errors are left to the operations that follow.
void makeParentDirectories(const std::string& fileName);

// The directory that holds a queue file, reached from the queue root (the file system root for
// an absolute name, the current directory otherwise) one component at a time without following
// a symbolic link, so that nobody can redirect the file by replacing a directory on its path.
// The directory itself must belong to this user (or root) and be writable by nobody else,
// unless its sticky bit keeps others from replacing our files (as in /dev/shm).
class QueueDirectory {
 public:
  QueueDirectory() = default;
  ~QueueDirectory();
  QueueDirectory(const QueueDirectory&) = delete;
  QueueDirectory& operator=(const QueueDirectory&) = delete;

  // False, with the reason in `error`, when a component is missing, not a directory, a
  // symbolic link, or the directory fails the checks. `create` makes missing components 0700.
  bool open(const std::string& fileName, std::string* error, bool create = false);
  int fd() const { return fd_; }
  // The file's name within the directory.
  const std::string& leaf() const { return leaf_; }
  // True when the open file `fd` is still the one at leaf().
  bool holds(int fd) const;

 private:
  int fd_ = -1;
  std::string leaf_;
};

// Why a queue file, open as `fd`, may not be trusted: not a regular file, another user's, or
// writable by group or others (who could truncate it under our mapping). Empty when it may.
std::string untrustedQueueFile(int fd);

// True when the open file `fd` is still the one at `fileName`.
bool isStillAtName(int fd, const std::string& fileName);

// Removes an existing queue file before a new one takes its name. True when the name is free
// afterwards (or its state cannot be read: creating the file will then tell). False, with the
// reason in `error`, when another process holds the file open (as the terminal's platform
// refuses to remove such a file), when it or its directory fails the checks above, or it
// cannot be removed. The named semaphore of a removed wait-type-3 file goes with it; a file
// that fails the checks is left alone, so a crafted one cannot remove another queue's.
bool removeUnheldQueueFile(const std::string& fileName, std::string* error = nullptr);

}  // namespace base::ringbuffer
