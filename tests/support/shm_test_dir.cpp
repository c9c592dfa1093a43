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

void removeTree(const std::string& path) {
  ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Every ShmTestDir of a test run lies in one folder, made by the run's first test process and
// named to its children (a test run in a child, a death test) in kRootVariable. The process that
// made it removes it whole at exit, with what its children left there: a child killed by a
// signal, or one that ends without unwinding, never removes its own.
constexpr const char* kRootVariable = "TESORA_SHM_TEST_ROOT";

class RunRoot {
 public:
  RunRoot() {
    if (const char* inherited = std::getenv(kRootVariable);
        inherited != nullptr && *inherited != '\0' && ::access(inherited, W_OK) == 0) {
      path_ = inherited;
      return;
    }
    std::string base = "/dev/shm";
    if (::access(base.c_str(), W_OK) != 0) {
      const char* tmp = std::getenv("TMPDIR");
      base = tmp != nullptr ? tmp : "/tmp";
    }
    std::string pattern = base + "/tesora-shm-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;  // each ShmTestDir then says so
    path_ = pattern;
    owner_ = ::getpid();
    ::setenv(kRootVariable, path_.c_str(), 1);
  }
  ~RunRoot() {
    // A child forked without exec shares this object and never removes the folder.
    if (owner_ == ::getpid()) removeTree(path_);
  }
  RunRoot(const RunRoot&) = delete;
  RunRoot& operator=(const RunRoot&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  pid_t owner_ = 0;
};

const RunRoot& runRoot() {
  static const RunRoot root;
  return root;
}

// Made while the process is still single-threaded: setenv is unsafe beside other threads.
[[maybe_unused]] const RunRoot& gMadeAtStart = runRoot();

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
  const std::string& root = runRoot().path();
  if (root.empty()) throw std::runtime_error("no folder for the test run's queues could be made");
  std::string pattern = root + "/tesora-shm-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ShmTestDir::~ShmTestDir() { removeTree(path_); }

}  // namespace testsupport
