#include "shm_queue/mapping_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "shm_queue/message_queue_reader.h"
#include "shm_queue/message_queue_writer.h"
#include "tests/support/child_process.h"
#include "tests/support/process_files.h"
#include "tests/support/sanitizers.h"
#include "tests/support/shm_message_handler.h"
#include "tests/support/shm_test_dir.h"
#include "utils/crash_dump.h"

namespace {

namespace fs = std::filesystem;
using base::ipmq::DisposableReader;
using base::ipmq::MessageHeader;
using base::ipmq::WaitingWriter;
using testsupport::ShmTestDir;

constexpr std::uint64_t kEntrySize = 256, kEntryCount = 64;
constexpr std::int32_t kWaitType = 2;
constexpr std::uint8_t kPayload[8] = {1, 2, 3, 4, 5, 6, 7, 8};

class Counting : public testsupport::MessageOnlyHandler {
 public:
  explicit Counting(int& count) : count_(count) {}
  void onMessage(const MessageHeader&, std::span<const std::uint8_t>) override { ++count_; }

 private:
  int& count_;
};

std::string fileBytes(const std::string& path) { return testsupport::readFile(path); }

// The peer, or anyone of the same user, cuts a queue file short while both ends map it: each
// end finds its endpoint lost at its next access instead of dying of SIGBUS, and nothing of
// theirs reaches the file again.
TEST(MappingGuard, QueueFileCutShortLeavesBothEndsLostAndTheFileAlone) {
  if (testsupport::kThreadSanitizer) {
    // Its runtime handles SIGBUS before any handler of ours: a fault on the cut mapping never
    // reaches the guard and is retried for ever, and one elsewhere ends the process at once.
    GTEST_SKIP() << "ThreadSanitizer's runtime takes SIGBUS itself";
  }
  struct Case {
    const char* what;
    off_t size;        // the file's size after the cut
    bool readerFirst;  // which end meets the cut first
  };
  const Case kCases[] = {
      {"cut to one page, the reader first", 4096, true},
      {"cut to one page, the writer first", 4096, false},
      {"cut to nothing, the writer first", 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ShmTestDir dir;
    const std::string file = dir.file("down_queue_1");
    DisposableReader reader(kEntrySize, kEntryCount, 1, 0, kWaitType);
    ASSERT_TRUE(reader.create(file)) << reader.lastError();
    reader.waitStrategy()->setTimeoutMs(10);
    int delivered = 0;
    reader.setHandler(std::make_unique<Counting>(delivered));
    WaitingWriter writer(kEntrySize, kEntryCount, 1, 0, kWaitType);
    ASSERT_TRUE(writer.openMatching(file)) << writer.lastError();
    ASSERT_TRUE(writer.write(7, kPayload, sizeof kPayload, 1, 0, 9));
    ASSERT_EQ(reader.tryDispatch(), 1);
    ASSERT_EQ(delivered, 1);
    ASSERT_TRUE(writer.write(7, kPayload, sizeof kPayload, 2, 0, 9));

    ASSERT_EQ(::truncate(file.c_str(), c.size), 0);
    if (c.readerFirst) {
      EXPECT_EQ(reader.tryDispatch(), 0);
      EXPECT_TRUE(reader.lost());
      EXPECT_FALSE(writer.lost());  // its own mapping has not been touched yet
    }
    EXPECT_FALSE(writer.write(7, kPayload, sizeof kPayload, 3, 0, 9));
    EXPECT_TRUE(writer.lost());
    EXPECT_EQ(reader.tryDispatch(), 0);
    EXPECT_TRUE(reader.lost());
    // The first access after the cut may still reach the page that is left; none after it.
    const std::string left = fileBytes(file);
    EXPECT_FALSE(writer.write(7, kPayload, sizeof kPayload, 4, 0, 9));
    EXPECT_FALSE(writer.claim(7, 5, 0, 9));
    EXPECT_EQ(reader.tryDispatch(), 0);
    EXPECT_EQ(reader.waitAndDispatch(), 0);
    EXPECT_EQ(delivered, 1);  // the second message went with the cut
    EXPECT_EQ(fileBytes(file), left);
  }
}

TEST(MappingGuard, EntriesAreReusedAndAFreshMappingIsNotLost) {
  ShmTestDir dir;
  const std::string file = dir.file("down_queue_2");
  // More mappings made and dropped one after another than the table holds at once.
  for (int i = 0; i < 3000; ++i) {
    DisposableReader reader(kEntrySize, kEntryCount, 1, 0, kWaitType);
    ASSERT_TRUE(reader.create(file)) << i << ": " << reader.lastError();
    ASSERT_FALSE(reader.lost());
  }
  EXPECT_EQ(base::ringbuffer::MappingGuard::add(nullptr, 4096),
            base::ringbuffer::MappingGuard::kNone);
}

// --- Faults elsewhere, in a child: DISABLED_FaultsOutsideTheQueues. ---

volatile std::uint8_t gSink = 0;

TEST(MappingGuardChild, DISABLED_FaultsOutsideTheQueues) {
  // The crash report of the module that loaded first; the queues' handler goes on top of it.
  utils::installCrashDumpHandler();
  {
    ShmTestDir dir;
    const std::string file = dir.file("down_queue_3");
    DisposableReader reader(kEntrySize, kEntryCount, 1, 0, kWaitType);
    ASSERT_TRUE(reader.create(file));
    int delivered = 0;
    reader.setHandler(std::make_unique<Counting>(delivered));
    ASSERT_EQ(::truncate(file.c_str(), 4096), 0);
    reader.tryDispatch();
    ASSERT_TRUE(reader.lost());
    std::printf("queue cut short: still alive\n");
    std::fflush(stdout);
  }
  // A file of our own, cut short under its mapping, outside every queue.
  const int fd = ::open("outside", O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 8192), 0);
  auto* outside =
      static_cast<volatile std::uint8_t*>(::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
  ASSERT_NE(outside, MAP_FAILED);
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  std::printf("outside at %p\n", static_cast<void*>(const_cast<std::uint8_t*>(outside + 4096)));
  std::fflush(stdout);
  gSink = outside[4096];
  FAIL() << "still alive after a fault outside the queues";
}

TEST(MappingGuard, FaultOutsideTheQueuesStillLeavesTheCrashReportAndKills) {
  if (testsupport::kThreadSanitizer) {
    // Its runtime handles SIGBUS before any handler of ours: a fault on the cut mapping never
    // reaches the guard and is retried for ever, and one elsewhere ends the process at once.
    GTEST_SKIP() << "ThreadSanitizer's runtime takes SIGBUS itself";
  }
  const std::string dir = testsupport::makeTempDirectory();
  const auto child = testsupport::runTestInChild(
      "MappingGuardChild.DISABLED_FaultsOutsideTheQueues",
      {"ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:detect_leaks=0:use_sigaltstack=0"}, dir);
  EXPECT_NE(child.output.find("queue cut short: still alive\n"), std::string::npos) << child.output;
  ASSERT_TRUE(WIFSIGNALED(child.status)) << child.output;
  EXPECT_EQ(WTERMSIG(child.status), SIGBUS);
  std::vector<fs::path> reports;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".dmp") reports.push_back(entry.path());
  }
  ASSERT_EQ(reports.size(), 1u) << child.output;
  const std::string report = testsupport::readFile(reports[0]);
  EXPECT_NE(report.find("signal: 7 SIGBUS\ncode: 2\nfault address: 0x"), std::string::npos)
      << report;
  // The address the child touched, as printf's %p writes it, without its leading zeros.
  const std::size_t at = child.output.find("outside at 0x");
  ASSERT_NE(at, std::string::npos);
  const std::string address = child.output.substr(at + 13, child.output.find('\n', at) - at - 13);
  const std::size_t reported = report.find("fault address: 0x");
  std::string reportedAddress = report.substr(reported + 17, 16);
  reportedAddress.erase(0, reportedAddress.find_first_not_of('0'));
  EXPECT_EQ(reportedAddress, address);
  fs::remove_all(dir);
}

}  // namespace
