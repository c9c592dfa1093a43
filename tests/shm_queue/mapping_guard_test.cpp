#include "shm_queue/mapping_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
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

// A file of our own, cut short under its mapping: reading past its end is a bus error.
volatile std::uint8_t* cutMapping() {
  const int fd = ::open("outside", O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::ftruncate(fd, 8192) != 0) return nullptr;
  void* mapped = ::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED || ::ftruncate(fd, 0) != 0) return nullptr;
  return static_cast<volatile std::uint8_t*>(mapped);
}

// Python's faulthandler: puts back the handler it displaced and raises again.
void reraisingHandler(int sig, siginfo_t*, void*) {
  markRun("reraiser\n");
  ::sigaction(sig, &gDisplacedByProbe, nullptr);
  ::raise(sig);
}

// A handler that returns without curing anything (faulthandler once disabled does so).
void returningHandler(int, siginfo_t*, void*) { markRun("returner\n"); }

// Distinct returners, one per number: the chain records a handler once, by its address.
template <int N>
void numberedReturner(int, siginfo_t*, void*) {
  char line[] = {'r', static_cast<char>('0' + N), '\n', '\0'};
  markRun(line);
}
template <int... N>
constexpr void (*kNumberedReturners[])(int, siginfo_t*, void*) = {numberedReturner<N>...};
constexpr auto& kReturners = kNumberedReturners<1, 2, 3, 4, 5, 6, 7, 8, 9>;

void installProbe(void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action = {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &gDisplacedByProbe);
}

// "Ignore", said with SA_SIGINFO: still no function to call.
void installIgnorer() {
  struct sigaction action = {};
  action.sa_handler = SIG_IGN;
  action.sa_flags = SA_SIGINFO;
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
    } else if (step.size() == 2 && step[0] == 'r' && step[1] >= '1' && step[1] <= '9') {
      installProbe(kReturners[step[1] - '1']);
    } else if (step == "ignorer") {
      installIgnorer();
    } else if (step == "keep") {
      base::ringbuffer::MappingGuard::keepFirst();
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
  volatile std::uint8_t* outside = cutMapping();
  ASSERT_NE(outside, nullptr);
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
    std::size_t reports = 1;
  };
  const Case kCases[] = {
      {"report,queue", "", true},
      {"queue,report", "", true},  // the crash report in front: it asks the guard first
      {"report,queue,reraiser,idle", "reraiser\n", true},
      // The reraiser puts back the crash report it displaced and raises to it, as without us.
      {"queue,report,reraiser,idle", "reraiser\n", false},
      {"report,queue,returner,idle", "returner\n", true},
      {"queue,report,idle,reraiser,idle,returner,idle", "returner\nreraiser\n", true},
      // In front at the cut, it raises to the guard it put back: the guard cures the cut file.
      {"report,queue,reraiser", "reraiser\n", true},
      // A ninth distinct handler finds the chain full: the guard takes first place all the same
      // and leaves it out, so a fault elsewhere never reaches it.
      {"report,queue,r1,keep,r2,keep,r3,keep,r4,keep,r5,keep,r6,keep,r7,keep,r8,keep,r9,keep",
       "r8\nr7\nr6\nr5\nr4\nr3\nr2\nr1\n", true},
      // Ignored, as the kernel would: the fault kills at once, past the report below.
      {"report,queue,ignorer,keep", "", true, 0},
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
    ASSERT_EQ(reports.size(), c.reports) << child.output;
    if (c.reports == 0) {
      fs::remove_all(dir);
      continue;
    }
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

// --- Handlers that leave by siglongjmp, in a child: DISABLED_JumpsOutOfTheChain. ---

// Armed on a thread that expects a fault: the handler jumps back to it, as a probe of memory
// that may be gone does. Unarmed, it returns and the fault goes on down the chain.
thread_local sigjmp_buf* tJumpBack = nullptr;

void jumpingHandler(int, siginfo_t*, void*) {
  if (tJumpBack != nullptr) {
    markRun("jumped\n");
    siglongjmp(*tJumpBack, 1);
  }
  markRun("returned\n");
}

// Reads past the cut `depth` calls further down the stack.
[[gnu::noinline]] void readPastTheCut(volatile std::uint8_t* cut, int depth) {
  volatile char frame[256];
  frame[0] = 0;
  if (depth == 0) {
    gSink = cut[4096];
  } else {
    readPastTheCut(cut, depth - 1);
  }
  gSink = gSink + frame[0];
}

// Whether the handler jumped back out of the fault.
[[gnu::noinline]] bool jumpedOutOf(volatile std::uint8_t* cut, int depth) {
  sigjmp_buf back;
  tJumpBack = &back;
  const bool jumped = sigsetjmp(back, 1) != 0;
  if (!jumped) readPastTheCut(cut, depth);
  tJumpBack = nullptr;
  return jumped;
}

// Two faults, each left by the handler's jump. The second comes from further down the stack:
// on a thread without an alternate signal stack, the guard's call for it lies below the one
// the first fault left behind.
bool jumpOutTwice(volatile std::uint8_t* cut) { return jumpedOutOf(cut, 0) && jumpedOutOf(cut, 8); }

TEST(MappingGuardChild, DISABLED_JumpsOutOfTheChain) {
  const char* threads = std::getenv("TESORA_JUMPING_THREADS");
  const char* atOnce = std::getenv("TESORA_JUMPING_AT_ONCE");
  ASSERT_NE(threads, nullptr);
  ShmTestDir dir;
  DisposableReader reader(kEntrySize, kEntryCount, 1, 0, kWaitType);
  utils::installCrashDumpHandler();
  ASSERT_TRUE(reader.create(dir.file("down_queue_4")));
  installProbe(jumpingHandler);
  base::ringbuffer::MappingGuard::keepFirst();
  volatile std::uint8_t* cut = cutMapping();
  ASSERT_NE(cut, nullptr);
  ASSERT_TRUE(jumpOutTwice(cut));
  const int count = std::atoi(threads);
  std::atomic<int> jumpedOut{0};
  if (atOnce != nullptr) {
    // All alive together, each with the passes it jumped out of.
    std::vector<std::thread> all;
    std::atomic<int> done{0};
    std::atomic<bool> release{false};
    for (int i = 0; i < count; ++i) {
      all.emplace_back([&] {
        if (jumpOutTwice(cut)) ++jumpedOut;
        ++done;
        while (!release.load()) ::sched_yield();
      });
    }
    while (done.load() < count) ::sched_yield();
    std::printf("jumped out on %d threads\n", jumpedOut.load());
    std::fflush(stdout);
    gSink = cut[4096];  // with every one of them still alive
    release.store(true);
    for (auto& t : all) t.join();
  } else {
    for (int i = 0; i < count; ++i) {
      std::thread([&] {
        if (jumpOutTwice(cut)) ++jumpedOut;
      }).join();
    }
    std::printf("jumped out on %d threads\n", jumpedOut.load());
    std::fflush(stdout);
    gSink = cut[4096];
  }
  FAIL() << "still alive after a fault nobody jumps out of";
}

// A handler in the chain may leave a fault by siglongjmp, which never returns to the guard:
// the thread's next fault, and every other thread's, still reaches it, and a fault it lets
// through still goes on down the chain to the crash report.
TEST(MappingGuard, HandlerThatJumpsOutIsReachedAgainAndTheChainGoesOn) {
  if (testsupport::kThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer's runtime takes SIGBUS itself";
  }
  struct Case {
    const char* what;
    int threads;
    bool atOnce;
  };
  const Case kCases[] = {
      {"one thread", 0, false},
      {"64 threads alive together", 64, true},
      // More than the guard keeps passes for: those of ended threads are taken back.
      {"1100 threads one after another", 1100, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string dir = testsupport::makeTempDirectory();
    std::vector<std::string> environment = {
        "TESORA_JUMPING_THREADS=" + std::to_string(c.threads),
        "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:detect_leaks=0:use_sigaltstack=0"};
    if (c.atOnce) environment.push_back("TESORA_JUMPING_AT_ONCE=1");
    const auto child = testsupport::runTestInChild("MappingGuardChild.DISABLED_JumpsOutOfTheChain",
                                                   environment, dir, std::chrono::seconds(60));
    EXPECT_NE(child.output.find("jumped out on " + std::to_string(c.threads) + " threads\n"),
              std::string::npos)
        << child.output;
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.output;
    EXPECT_EQ(WTERMSIG(child.status), SIGBUS);
    // Every fault reached the jumping handler: two per thread, then the one let through.
    std::istringstream ran(testsupport::readFile(fs::path(dir) / "handlers-ran"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(ran, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u * (c.threads + 1) + 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end() - 1, "jumped"), 2 * (c.threads + 1));
    EXPECT_EQ(lines.back(), "returned");
    std::size_t reports = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() == ".dmp") {
        ++reports;
        EXPECT_NE(testsupport::readFile(entry.path()).find("signal: 7 SIGBUS\ncode: 2\n"),
                  std::string::npos);
      }
    }
    EXPECT_EQ(reports, 1u);
    fs::remove_all(dir);
  }
}

}  // namespace
