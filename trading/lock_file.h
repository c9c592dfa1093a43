#pragma once

#include <chrono>
#include <string>

namespace zirediru {

// The session's lock file: held exclusively from a successful connect until the client goes,
// so that a second client of the same session (in this or another process) finds it taken.
// The file itself stays when the lock is let go.
class LockFile {
 public:
  static constexpr int kNoName = -33;
  static constexpr int kHeldElsewhere = -57;
  static constexpr int kSystemError = -65;
  static constexpr int kUnknown = -70;

  explicit LockFile(std::string fileName,
                    std::chrono::milliseconds retryPause = std::chrono::milliseconds(200));
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Tries for `timeout` to take the lock (letting go of one this object held): 0 when held,
  // otherwise one of the codes above, the reason in lastError().
  int lock(std::chrono::milliseconds timeout);
  bool held() const { return held_; }
  const std::string& lastError() const { return lastError_; }

 private:
  void release();

  std::string fileName_;
  std::chrono::milliseconds retryPause_;
  int fd_ = -1;
  bool held_ = false;
  std::string lastError_;
};

// Whether the party that holds `fileName` locked (the terminal holds its lock_up file for its
// whole life) still runs: true while another open file holds the lock, and when the question
// cannot be answered; false when the lock could be taken (it is let go at once) or the file is
// absent. Never creates the file and never follows a link.
bool isLockHeldElsewhere(const std::string& fileName);

}  // namespace zirediru
