#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// A fresh directory for queue files (under /dev/shm when it exists, else $TMPDIR or /tmp),
// removed with everything in it, including the named semaphores of wait-type-3 queue files.
// It lies in the test run's own folder, which goes when the process that made it ends: what a
// child killed mid-test leaves goes with it.
class ShmTestDir {
 public:
  ShmTestDir();
  ~ShmTestDir();
  ShmTestDir(const ShmTestDir&) = delete;
  ShmTestDir& operator=(const ShmTestDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The named-semaphore id stored in a wait-type-3 queue file, or 0 when it holds none.
unsigned long long namedSemaphoreIdOf(const std::string& fileName);

}  // namespace testsupport
