#include "shm_queue/mapping_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shm_queue/message_queue_reader.h"
#include "shm_queue/message_queue_writer.h"
#include "shm_queue/time_gate.h"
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

// A handler of some library, installed over the guard's.
void foreignHandler(int) {}

bool foreignHandlerFirst() {
  struct sigaction current = {};
  ::sigaction(SIGBUS, nullptr, &current);
  return current.sa_handler == foreignHandler;
}

void installForeignHandler() {
  struct sigaction action = {};
  action.sa_handler = foreignHandler;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, nullptr);
}

// Bound for the looks below, which come every kWatchInterval; a few seconds only so that the
// test ends when they never come.
constexpr auto kLookBound = std::chrono::seconds(10);

// A handler installed over the guard never stays in front, even for a reader that messages
// keep busy and for a writer that only waits for room; and that writer, which touches nothing
// but the cursors, finds its file cut short and gives up.
TEST(MappingGuard, BusyReaderAndWaitingWriterPutTheGuardFirstAndTheWriterFindsTheCut) {
  ShmTestDir dir;
  const std::string file = dir.file("down_queue_4");
  DisposableReader reader(kEntrySize, kEntryCount, 1, 0, kWaitType);
  ASSERT_TRUE(reader.create(file)) << reader.lastError();
  int delivered = 0;
  reader.setHandler(std::make_unique<Counting>(delivered));
  WaitingWriter writer(kEntrySize, kEntryCount, 1, 0, kWaitType);
  ASSERT_TRUE(writer.openMatching(file)) << writer.lastError();

  installForeignHandler();
  const auto readerBound = std::chrono::steady_clock::now() + kLookBound;
  while (foreignHandlerFirst() && std::chrono::steady_clock::now() < readerBound) {
    ASSERT_TRUE(writer.write(7, kPayload, sizeof kPayload, 1, 0, 9));
    ASSERT_GE(reader.waitAndDispatch(), 1);  // never a wait that finds nothing
  }
  EXPECT_FALSE(foreignHandlerFirst()) << "the busy reader left it in front";

  while (writer.tryWrite(7, kPayload, sizeof kPayload, 1, 0, 9)) {
  }
  installForeignHandler();
  auto waiting = std::async(std::launch::async,
                            [&] { return writer.write(7, kPayload, sizeof kPayload, 2, 0, 9); });
  const auto writerBound = std::chrono::steady_clock::now() + kLookBound;
  while (foreignHandlerFirst() && std::chrono::steady_clock::now() < writerBound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(foreignHandlerFirst()) << "the waiting writer left it in front";

  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(fs::file_size(file)) - 4096), 0);
  if (waiting.wait_for(kLookBound) != std::future_status::ready) {
    writer.cancelWaits();
    FAIL() << "the waiting writer never found the cut";
  }
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(writer.lost());
}

// --- Faults elsewhere, in a child: DISABLED_FaultsOutsideTheQueues, steps from the environment.

volatile std::uint8_t gSink = 0;
struct sigaction gDisplacedByProbe = {};

// Appends the handler's name to a file: which ran, and how often.
void markRun(const char* name) {
  const int fd = ::open("handlers-ran", O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, name, std::strlen(name));
  (void)ignored;
  ::close(fd);
}

// Python's faulthandler: puts back the handler it displaced and raises again.
void reraisingHandler(int sig, siginfo_t*, void*) {
  markRun("reraiser\n");
  ::sigaction(sig, &gDisplacedByProbe, nullptr);
  ::raise(sig);
}

// A handler that returns without curing anything (faulthandler once disabled does so).
void returningHandler(int, siginfo_t*, void*) { markRun("returner\n"); }

void installProbe(void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action = {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &gDisplacedByProbe);
}

TEST(MappingGuardChild, DISABLED_FaultsOutsideTheQueues) {
  const char* steps = std::getenv("TESORA_GUARD_STEPS");
  ASSERT_NE(steps, nullptr);
  ShmTestDir dir;
  const std::string file = dir.file("down_queue_3");
  std::optional<DisposableReader> reader;
  int delivered = 0;
  std::istringstream list(steps);
  for (std::string step; std::getline(list, step, ',');) {
    if (step == "report") {
      utils::installCrashDumpHandler();
    } else if (step == "queue") {
      reader.emplace(kEntrySize, kEntryCount, 1, 0, kWaitType);
      ASSERT_TRUE(reader->create(file));
      reader->setHandler(std::make_unique<Counting>(delivered));
    } else if (step == "reraiser") {
      installProbe(reraisingHandler);
    } else if (step == "returner") {
      installProbe(returningHandler);
    } else if (step == "idle") {
      // The reader looks for a handler gone in front of the guard at its first turn once its
      // look is due (the coarse clock it goes by may lag by a tick).
      std::this_thread::sleep_for(base::ringbuffer::kWatchInterval + std::chrono::milliseconds(50));
      reader->waitStrategy()->setTimeoutMs(1);
      ASSERT_EQ(reader->waitAndDispatch(), 0);
    } else {
      FAIL() << "unknown step " << step;
    }
  }
  ASSERT_EQ(::truncate(file.c_str(), 4096), 0);
  reader->tryDispatch();
  ASSERT_TRUE(reader->lost());
  std::printf("queue cut short: still alive\n");
  std::fflush(stdout);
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

// Whatever SIGBUS handlers go in before or after the first queue mapping, a queue cut short
// leaves the process alive with no report, and a fault elsewhere still reaches every handler
// once, leaves the crash report with the kernel's fault address and ends the process.
TEST(MappingGuard, FaultOutsideTheQueuesStillLeavesTheCrashReportAndKills) {
  if (testsupport::kThreadSanitizer) {
    // Its runtime handles SIGBUS before any handler of ours: a fault on the cut mapping never
    // reaches the guard and is retried for ever, and one elsewhere ends the process at once.
    GTEST_SKIP() << "ThreadSanitizer's runtime takes SIGBUS itself";
  }
  struct Case {
    const char* steps;
    const char* handlersRan;  // what the probes wrote
    bool kernelReport;        // the report holds the kernel's fault, not a signal raised again
  };
  const Case kCases[] = {
      {"report,queue", "", true},
      {"queue,report", "", true},  // the crash report in front: it asks the guard first
      {"report,queue,reraiser,idle", "reraiser\n", true},
      // The reraiser puts back the crash report it displaced and raises to it, as without us.
      {"queue,report,reraiser,idle", "reraiser\n", false},
      {"report,queue,returner,idle", "returner\n", true},
      {"queue,report,idle,reraiser,idle,returner,idle", "returner\nreraiser\n", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.steps);
    const std::string dir = testsupport::makeTempDirectory();
    const auto child = testsupport::runTestInChild(
        "MappingGuardChild.DISABLED_FaultsOutsideTheQueues",
        {std::string("TESORA_GUARD_STEPS=") + c.steps,
         "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:detect_leaks=0:use_sigaltstack=0"},
        dir, std::chrono::seconds(20));
    EXPECT_NE(child.output.find("queue cut short: still alive\n"), std::string::npos)
        << child.output;
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.output;
    EXPECT_EQ(WTERMSIG(child.status), SIGBUS);
    EXPECT_EQ(testsupport::readFile(fs::path(dir) / "handlers-ran"), c.handlersRan);
    std::vector<fs::path> reports;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() == ".dmp") reports.push_back(entry.path());
    }
    ASSERT_EQ(reports.size(), 1u) << child.output;
    const std::string report = testsupport::readFile(reports[0]);
    if (!c.kernelReport) {
      EXPECT_NE(report.find("signal: 7 SIGBUS\ncode: -6\n"), std::string::npos) << report;
      fs::remove_all(dir);
      continue;
    }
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
}

}  // namespace
