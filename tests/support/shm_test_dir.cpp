#include "tests/support/shm_test_dir.h"

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "shm_queue/named_semaphore.h"
#include "shm_queue/queue_layout.h"

namespace testsupport {

namespace {

int removeEntry(const char* path, const struct stat*, int flag, struct FTW*) {
  if (flag == FTW_F) {
    if (const auto id = namedSemaphoreIdOf(path); id != 0) {
      base::ringbuffer::NamedSemaphore::remove(id);
    }
  }
  ::remove(path);
  return 0;
}

}  // namespace

unsigned long long namedSemaphoreIdOf(const std::string& fileName) {
  namespace rb = base::ringbuffer;
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  std::uint8_t head[rb::kWaitAreaOffset + 16] = {};
  const bool whole = ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head);
  ::close(fd);
  std::uint64_t waitType = 0;
  std::uint64_t id = 0;
  std::memcpy(&waitType, head + rb::kWaitTypeOffset, sizeof waitType);
  std::memcpy(&id, head + rb::kWaitAreaOffset + rb::kWaitWordOffset, sizeof id);
  if (!whole || static_cast<std::int32_t>(waitType) != rb::kTimedNamedSemaphore) return 0;
  return id;
}

ShmTestDir::ShmTestDir() {
  std::string root = "/dev/shm";
  if (::access(root.c_str(), W_OK) != 0) {
    const char* tmp = std::getenv("TMPDIR");
    root = tmp != nullptr ? tmp : "/tmp";
  }
  std::string pattern = root + "/tesora-shm-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ShmTestDir::~ShmTestDir() { ::nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

}  // namespace testsupport
