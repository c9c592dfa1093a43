#include "shm_queue/mapping_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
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
#include <utility>
#include <vector>

#include "shm_queue/message_queue_reader.h"
#include "shm_queue/message_queue_writer.h"
#include "shm_queue/time_gate.h"
#include "tests/support/child_process.h"
#include "tests/support/process_files.h"
#include "tests/support/refused_syscall.h"
#include "tests/support/sanitizers.h"
#include "tests/support/shm_child_process.h"
#include "tests/support/shm_message_handler.h"
#include "tests/support/shm_test_dir.h"
#include "utils/crash_dump.h"
#include "utils/raw_syscall.h"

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
// end finds its endpoint lost at its next access, or at a look at the file's size, instead of
// dying of SIGBUS, and nothing of theirs reaches the file again.
TEST(MappingGuard, QueueFileCutShortLeavesBothEndsLostAndTheFileAlone) {
  if (testsupport::kThreadSanitizer) {
    // Its runtime handles SIGBUS before any handler of ours: a fault on the cut mapping never
    // reaches the guard and is retried for ever, and one elsewhere ends the process at once.
    GTEST_SKIP() << "ThreadSanitizer's runtime takes SIGBUS itself";
  }
  enum class First { kReader, kReadersLook, kWriter };  // which meets the cut first
  struct Case {
    const char* what;
    off_t size;  // the file's size after the cut
    First first;
  };
  const Case kCases[] = {
      {"cut to one page, the reader first", 4096, First::kReader},
      {"cut to one page, the reader's look at its size first", 4096, First::kReadersLook},
      {"cut to one page, the writer first", 4096, First::kWriter},
      {"cut to nothing, the writer first", 0, First::kWriter},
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
    if (c.first != First::kWriter) {
      if (c.first == First::kReader) {
        EXPECT_EQ(reader.tryDispatch(), 0);
      } else {
        EXPECT_TRUE(reader.fileCutShort());
      }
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
  EXPECT_EQ(base::ringbuffer::MappingGuard::add(nullptr, 4096, STDIN_FILENO),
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

// Bound for the watch's looks, which come every kWatchInterval; a few seconds only so that the
// test ends when they never come.
constexpr auto kLookBound = std::chrono::seconds(10);

template <typename Done>
bool eventually(Done done) {
  const auto bound = std::chrono::steady_clock::now() + kLookBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whether this process has a thread of the given name.
bool threadNamed(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (testsupport::readFile(task.path() / "comm") == name + "\n") return true;
  }
  return false;
}

// The guard's own thread takes first place back from a handler installed over it, with no
// endpoint doing anything, while a queue is mapped. Once none is, it waits, and a fork ends
// it: a process with no queue forks with the threads it would have without us.
TEST(MappingGuard, TheWatchPutsTheGuardFirstWhileAQueueIsMapped) {
  {
    ShmTestDir dir;
    DisposableReader reader(kEntrySize, kEntryCount, 1, 0, kWaitType);
    ASSERT_TRUE(reader.create(dir.file("down_queue_4"))) << reader.lastError();
    EXPECT_TRUE(threadNamed("queueGuardWatch"));
    installForeignHandler();
    EXPECT_TRUE(eventually([] { return !foreignHandlerFirst(); }));
  }
  EXPECT_TRUE(threadNamed("queueGuardWatch"));
  testsupport::ChildProcess child([] { return threadNamed("queueGuardWatch") ? 1 : 0; });
  EXPECT_EQ(child.wait(), 0);
  EXPECT_TRUE(eventually([] { return !threadNamed("queueGuardWatch"); }));
}

// A child forked without exec beside the watch (which a fork never meets half started) has
// none of its own until it maps a queue; then it has, and it lives on.
TEST(MappingGuard, AChildForkedWithoutExecRunsAWatchOfItsOwn) {
  if (testsupport::kThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer refuses new threads after a fork of a threaded process";
  }
  ShmTestDir dir;
  const std::string file = dir.file("down_queue_5");
  DisposableReader reader(kEntrySize, kEntryCount, 1, 0, kWaitType);
  ASSERT_TRUE(reader.create(file)) << reader.lastError();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    testsupport::ChildProcess child([&] {
      if (threadNamed("queueGuardWatch")) return 1;
      WaitingWriter writer(kEntrySize, kEntryCount, 1, 0, kWaitType);
      if (!writer.openMatching(file) || !threadNamed("queueGuardWatch")) return 2;
      installForeignHandler();
      return eventually([] { return !foreignHandlerFirst(); }) ? 0 : 3;
    });
    EXPECT_EQ(child.wait(kLookBound * 2), 0);
  }
}

// A writer waiting for room touches nothing but the cursors: it finds its file cut short by
// the file's size, and gives up.
TEST(MappingGuard, AWaitingWriterFindsItsFileCutShort) {
  ShmTestDir dir;
  const std::string file = dir.file("down_queue_6");
  DisposableReader reader(kEntrySize, kEntryCount, 1, 0, kWaitType);
  ASSERT_TRUE(reader.create(file)) << reader.lastError();
  WaitingWriter writer(kEntrySize, kEntryCount, 1, 0, kWaitType);
  ASSERT_TRUE(writer.openMatching(file)) << writer.lastError();
  while (writer.tryWrite(7, kPayload, sizeof kPayload, 1, 0, 9)) {
  }
  auto waiting = std::async(std::launch::async,
                            [&] { return writer.write(7, kPayload, sizeof kPayload, 2, 0, 9); });
  ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(fs::file_size(file)) - 4096), 0);
  if (waiting.wait_for(kLookBound) != std::future_status::ready) {
    writer.interruptWaits();
    FAIL() << "the waiting writer never found the cut";
  }
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(writer.lost());
}

// --- The chain, in a child: DISABLED_SigbusChain, steps from the environment.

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

// A file of our own, `name`, cut short under its mapping (at `at` when given): reading past its
// end is a bus error.
volatile std::uint8_t* cutMapping(const char* name, volatile std::uint8_t* at = nullptr) {
  const int fd = ::open(name, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::ftruncate(fd, 8192) != 0) return nullptr;
  void* mapped = ::mmap(const_cast<std::uint8_t*>(at), 8192, PROT_READ,
                        MAP_SHARED | (at != nullptr ? MAP_FIXED : 0), fd, 0);
  const bool cut = mapped != MAP_FAILED && ::ftruncate(fd, 0) == 0;
  ::close(fd);
  return cut ? static_cast<volatile std::uint8_t*>(mapped) : nullptr;
}

// Where this process maps `file`: its line of /proc/self/maps, begin and end; {0, 0} if none.
std::pair<std::uintptr_t, std::uintptr_t> mappingOf(const std::string& file) {
  const std::string path = fs::canonical(file).string();
  std::istringstream maps(testsupport::readFile("/proc/self/maps"));
  for (std::string line; std::getline(maps, line);) {
    if (line.size() <= path.size() ||
        line.compare(line.size() - path.size(), path.npos, path) != 0) {
      continue;
    }
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream(line) >> std::hex >> begin >> dash >> end;
    return {begin, end};
  }
  return {0, 0};
}

void printAddress(const char* what, volatile std::uint8_t* at) {
  std::printf("%s at %p\n", what, static_cast<void*>(const_cast<std::uint8_t*>(at)));
  std::fflush(stdout);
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

// A handler with a fault of its own: it reads a file of its own that was cut short.
volatile std::uint8_t* gFaultersCut = nullptr;
void faultingHandler(int, siginfo_t*, void*) {
  markRun("faulter\n");
  gSink = gFaultersCut[4096];
}

// A handler that cures its first two faults with zeros over the page, as a probe of memory
// that may be gone does, and lets the next ones through.
void curingHandler(int, siginfo_t* info, void*) {
  static int cured = 0;
  if (cured == 2) {
    markRun("refused\n");
    return;
  }
  ++cured;
  markRun("cured\n");
  const auto page = reinterpret_cast<std::uintptr_t>(info->si_addr) & ~std::uintptr_t{4095};
  // The raw call: the sanitizers' interceptors of mmap are not safe in a signal handler.
  utils::rawSyscall(SYS_mmap, page, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                    0);
}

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

// The chain's children run as they are, and again where the kernel refuses process_vm_readv,
// as some sandboxes and container profiles do: the guard's test of a handler's cure must not
// depend on it.
constexpr char kRefuseVmReadv[] = "TESORA_REFUSE_VM_READV";

std::vector<std::string> childEnvironment(std::vector<std::string> environment, bool refused) {
  environment.push_back(
      "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:detect_leaks=0:use_sigaltstack=0");
  if (refused) environment.push_back(std::string(kRefuseVmReadv) + "=1");
  return environment;
}

class MappingGuardChain : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(ProcessVmReadv, MappingGuardChain, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Refused" : "Allowed";
                         });

TEST(MappingGuardChild, DISABLED_SigbusChain) {
  if (std::getenv(kRefuseVmReadv) != nullptr) {
    ASSERT_TRUE(testsupport::refuseProcessVmReadv());
  }
  const char* steps = std::getenv("TESORA_GUARD_STEPS");
  ASSERT_NE(steps, nullptr);
  // A handler put in front stays there until a step puts the guard back.
  base::ringbuffer::MappingGuard::setWatchInterval(std::chrono::hours(1));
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
    } else if (step == "faulter") {
      gFaultersCut = cutMapping("faulters");
      ASSERT_NE(gFaultersCut, nullptr);
      printAddress("faulter", gFaultersCut + 4096);
      installProbe(faultingHandler);
    } else if (step == "curer") {
      installProbe(curingHandler);
    } else if (step == "ignorer") {
      installIgnorer();
    } else if (step == "cut-mid-truncate") {
      // A truncate sets the file's size first, then drops the mapping's pages first to last: an
      // access to the header in between faults while the last page still reads. That moment,
      // held: an anonymous page over the last one, which the truncate leaves alone.
      const auto [begin, end] = mappingOf(file);
      const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
      ASSERT_GT(end - begin, page);
      ASSERT_NE(::mmap(reinterpret_cast<void*>(end - page), page, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0),
                MAP_FAILED);
      ASSERT_EQ(::truncate(file.c_str(), 0), 0);
      reader->tryDispatch();
      ASSERT_TRUE(reader->lost());
      std::printf("queue cut short: still alive\n");
      std::fflush(stdout);
    } else if (step == "no-descriptors") {
      // Not one more file descriptor: no pipe can be made to ask whether an address reads.
      struct rlimit limit = {};
      ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
      limit.rlim_cur = 0;
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    } else if (step == "keep") {
      base::ringbuffer::MappingGuard::keepFirst();
    } else if (step == "cut" || step == "look") {
      // The queue file cut short, met by an access or by a look at its size.
      ASSERT_EQ(::truncate(file.c_str(), 4096), 0);
      if (step == "cut") {
        reader->tryDispatch();
      } else {
        ASSERT_TRUE(reader->fileCutShort());
      }
      ASSERT_TRUE(reader->lost());
      std::printf("queue cut short: still alive\n");
      std::fflush(stdout);
    } else if (step == "touch") {
      // A file of our own, cut short under its mapping, outside every queue: touched up to
      // three times, cut short again at the same address after each cure.
      volatile std::uint8_t* outside = cutMapping("outside");
      ASSERT_NE(outside, nullptr);
      printAddress("outside", outside + 4096);
      for (int touch = 0; touch < 3; ++touch) {
        ASSERT_EQ(cutMapping("outside", outside), outside);
        gSink = outside[4096];
      }
    } else if (step == "raise") {
      ::raise(SIGBUS);
    } else if (step == "raise-at-the-cut") {
      // Raised while the queue file is cut and nothing has met the cut yet, as a handler in
      // front of the guard re-raises a queue's fault: taken for one.
      ASSERT_EQ(::truncate(file.c_str(), 4096), 0);
      ::raise(SIGBUS);
      ASSERT_TRUE(reader->lost());
      EXPECT_EQ(reader->tryDispatch(), 0);
      std::printf("queue cut short: still alive\n");
      std::fflush(stdout);
    } else {
      FAIL() << "unknown step " << step;
    }
  }
  FAIL() << "still alive after the last step";
}

// Whatever SIGBUS handlers go in before or after the first queue mapping, a queue cut short
// leaves the process alive, and every other bus error goes down the chain once: each handler
// reached once, in order, never one twice, a handler's cure taken wherever it is, and at the
// end the crash report and the process killed.
TEST_P(MappingGuardChain, FaultOutsideTheQueuesStillLeavesTheCrashReportAndKills) {
  if (testsupport::kThreadSanitizer) {
    // Its runtime handles SIGBUS before any handler of ours: a fault on the cut mapping never
    // reaches the guard and is retried for ever, and one elsewhere ends the process at once.
    GTEST_SKIP() << "ThreadSanitizer's runtime takes SIGBUS itself";
  }
  // What the crash report holds: no report at all, a signal raised (code -6), or the kernel's
  // report of the fault at the address the child printed for "outside" or "faulter".
  enum class Report { kNone, kRaised, kOutside, kFaulter };
  using enum Report;
  struct Case {
    const char* steps;
    const char* handlersRan;  // what the probes wrote
    Report report;
  };
  const Case kCases[] = {
      {"report,queue,cut,touch", "", kOutside},
      {"queue,report,cut,touch", "", kOutside},  // the crash report in front: it asks the guard
      {"report,queue,reraiser,keep,cut,touch", "reraiser\n", kOutside},
      // The reraiser puts back the crash report it displaced and raises to it, as without us.
      {"queue,report,reraiser,keep,cut,touch", "reraiser\n", kRaised},
      {"report,queue,returner,keep,cut,touch", "returner\n", kOutside},
      {"queue,report,keep,reraiser,keep,returner,keep,cut,touch", "returner\nreraiser\n", kOutside},
      // In front at the cut, it raises to the guard it put back: the guard cures the cut file,
      // also while the truncate is still dropping the mapping's pages, and with no descriptor
      // free (its own probes then write nothing, nor can the crash report).
      {"report,queue,reraiser,cut,touch", "reraiser\n", kOutside},
      {"report,queue,reraiser,cut-mid-truncate,touch", "reraiser\n", kOutside},
      {"report,queue,reraiser,no-descriptors,cut,raise", "", kNone},
      // A handler's own fault goes on down the chain, never back to it: the crash report, then
      // the default action.
      {"report,queue,faulter,keep,cut,touch", "faulter\n", kFaulter},
      {"queue,faulter,keep,cut,touch", "faulter\n", kNone},
      // A cure is taken as soon as it is made, however soon the same address faults again.
      {"report,queue,curer,keep,cut,touch", "cured\ncured\nrefused\n", kOutside},
      // Once a cut was met, by an access or by a look at the file's size, the process's own
      // raise of SIGBUS ends it.
      {"report,queue,cut,raise", "", kRaised},
      {"report,queue,look,raise", "", kRaised},
      // Before anything met the cut, the raise is taken for a handler's re-raise of its fault.
      {"report,queue,raise-at-the-cut,touch", "", kOutside},
      // A ninth distinct handler finds the chain full: the guard takes first place all the same
      // and leaves it out, so a fault elsewhere never reaches it.
      {"report,queue,r1,keep,r2,keep,r3,keep,r4,keep,r5,keep,r6,keep,r7,keep,r8,keep,r9,keep,cut,"
       "touch",
       "r8\nr7\nr6\nr5\nr4\nr3\nr2\nr1\n", kOutside},
      // Ignored, as the kernel would: the fault kills at once, past the report below.
      {"report,queue,ignorer,keep,cut,touch", "", kNone},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.steps);
    if (testsupport::kAddressSanitizer && std::strstr(c.steps, "no-descriptors") != nullptr) {
      // The sanitizers' runtime asks whether memory reads through a pipe of its own too: with
      // no descriptor free it takes the test's own calls for bad ones.
      continue;
    }
    const testsupport::TempDirectory made;
    const std::string& dir = made.path();
    const auto child = testsupport::runTestInChild(
        "MappingGuardChild.DISABLED_SigbusChain",
        childEnvironment({std::string("TESORA_GUARD_STEPS=") + c.steps}, GetParam()), dir,
        std::chrono::seconds(20));
    EXPECT_NE(child.output.find("queue cut short: still alive\n"), std::string::npos)
        << child.output;
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.output;
    EXPECT_EQ(WTERMSIG(child.status), SIGBUS);
    EXPECT_EQ(testsupport::readFile(fs::path(dir) / "handlers-ran"), c.handlersRan);
    std::vector<fs::path> reports;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() == ".dmp") reports.push_back(entry.path());
    }
    ASSERT_EQ(reports.size(), c.report != kNone ? 1u : 0u) << child.output;
    if (c.report != kNone) {
      const std::string report = testsupport::readFile(reports[0]);
      if (c.report == kRaised) {
        EXPECT_NE(report.find("signal: 7 SIGBUS\ncode: -6\n"), std::string::npos) << report;
      } else {
        EXPECT_NE(report.find("signal: 7 SIGBUS\ncode: 2\nfault address: 0x"), std::string::npos)
            << report;
        // The address the child touched, as printf's %p writes it, without its leading zeros.
        const std::string printed = c.report == kOutside ? "outside at 0x" : "faulter at 0x";
        const std::size_t at = child.output.find(printed);
        ASSERT_NE(at, std::string::npos);
        const std::size_t from = at + printed.size();
        const std::string address = child.output.substr(from, child.output.find('\n', at) - from);
        const std::size_t reported = report.find("fault address: 0x");
        std::string reportedAddress = report.substr(reported + 17, 16);
        reportedAddress.erase(0, reportedAddress.find_first_not_of('0'));
        EXPECT_EQ(reportedAddress, address);
      }
    }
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

// Reads past the cut, or raises SIGBUS, `depth` calls further down the stack.
[[gnu::noinline]] void readPastTheCut(volatile std::uint8_t* cut, int depth, bool raise) {
  volatile char frame[256];
  frame[0] = 0;
  if (depth > 0) {
    readPastTheCut(cut, depth - 1, raise);
  } else if (raise) {
    ::raise(SIGBUS);
  } else {
    gSink = cut[4096];
  }
  gSink = gSink + frame[0];
}

// Whether the handler jumped back out of the fault.
[[gnu::noinline]] bool jumpedOutOf(volatile std::uint8_t* cut, int depth, bool raise) {
  sigjmp_buf back;
  tJumpBack = &back;
  const bool jumped = sigsetjmp(back, 1) != 0;
  if (!jumped) readPastTheCut(cut, depth, raise);
  tJumpBack = nullptr;
  return jumped;
}

// Three signals, each left by the handler's jump: the second and third, a fault and a raise,
// come from further down the stack: on a thread without an alternate signal stack, the guard's
// calls for them lie below the one the first left behind.
constexpr int kJumpsEach = 3;
bool jumpOutOfEach(volatile std::uint8_t* cut) {
  return jumpedOutOf(cut, 0, false) && jumpedOutOf(cut, 8, false) && jumpedOutOf(cut, 16, true);
}

TEST(MappingGuardChild, DISABLED_JumpsOutOfTheChain) {
  if (std::getenv(kRefuseVmReadv) != nullptr) {
    ASSERT_TRUE(testsupport::refuseProcessVmReadv());
  }
  const char* threads = std::getenv("TESORA_JUMPING_THREADS");
  const char* atOnce = std::getenv("TESORA_JUMPING_AT_ONCE");
  ASSERT_NE(threads, nullptr);
  ShmTestDir dir;
  DisposableReader reader(kEntrySize, kEntryCount, 1, 0, kWaitType);
  utils::installCrashDumpHandler();
  ASSERT_TRUE(reader.create(dir.file("down_queue_4")));
  installProbe(jumpingHandler);
  base::ringbuffer::MappingGuard::keepFirst();
  volatile std::uint8_t* cut = cutMapping("outside");
  ASSERT_NE(cut, nullptr);
  ASSERT_TRUE(jumpOutOfEach(cut));
  const int count = std::atoi(threads);
  std::atomic<int> jumpedOut{0};
  if (atOnce != nullptr) {
    // All alive together, each with the walks it jumped out of.
    std::vector<std::thread> all;
    std::atomic<int> done{0};
    std::atomic<bool> release{false};
    for (int i = 0; i < count; ++i) {
      all.emplace_back([&] {
        if (jumpOutOfEach(cut)) ++jumpedOut;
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
        if (jumpOutOfEach(cut)) ++jumpedOut;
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
TEST_P(MappingGuardChain, HandlerThatJumpsOutIsReachedAgainAndTheChainGoesOn) {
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
      // More than the guard keeps slots for: those of ended threads are taken back.
      {"1100 threads one after another", 1100, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const testsupport::TempDirectory made;
    const std::string& dir = made.path();
    std::vector<std::string> environment = {"TESORA_JUMPING_THREADS=" + std::to_string(c.threads)};
    if (c.atOnce) environment.push_back("TESORA_JUMPING_AT_ONCE=1");
    const auto child = testsupport::runTestInChild("MappingGuardChild.DISABLED_JumpsOutOfTheChain",
                                                   childEnvironment(environment, GetParam()), dir,
                                                   std::chrono::seconds(60));
    EXPECT_NE(child.output.find("jumped out on " + std::to_string(c.threads) + " threads\n"),
              std::string::npos)
        << child.output;
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.output;
    EXPECT_EQ(WTERMSIG(child.status), SIGBUS);
    // Every signal reached the jumping handler: three per thread, then the fault let through.
    std::istringstream ran(testsupport::readFile(fs::path(dir) / "handlers-ran"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(ran, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), std::size_t{kJumpsEach} * (c.threads + 1) + 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end() - 1, "jumped"), kJumpsEach * (c.threads + 1));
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
  }
}

}  // namespace
