#include "utils/crash_dump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/process_files.h"
#include "utils/raw_syscall.h"
#include "utils/thread_name.h"

namespace {

using testsupport::readFile;

namespace fs = std::filesystem;

TEST(CrashDumpFileName, LocalDateTimeWithoutLeadingZerosThenMilliseconds) {
  struct Case {
    int64_t ms;
    int32_t offset;
    const char* name;
  };
  const Case kCases[] = {
      {1704418205007, 8 * 3600, "2024010593005007.dmp"},    // 2024-01-05 09:30:05.007 +08
      {1704434531250, 8 * 3600, "20240105140211250.dmp"},   // 14:02:11.250 +08
      {1704384007000, 8 * 3600, "202401057000.dmp"},        // 00:00:07.000 +08
      {1704423600999, -5 * 3600, "20240104220000999.dmp"},  // 03:00:00.999 UTC, a day back at -05
      {-1, 0, "19691231235959999.dmp"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    char name[64];
    EXPECT_EQ(utils::crashDumpFileName(c.ms, c.offset, name, sizeof name), std::strlen(c.name));
    EXPECT_STREQ(name, c.name);
  }
  char small[5];
  EXPECT_EQ(utils::crashDumpFileName(1704418205007, 8 * 3600, small, sizeof small), 20u);
  EXPECT_STREQ(small, "2024");
}

// --- The crash itself runs in a child: DISABLED_Crashes, driven by the environment. ---

void markPreviousHandler(int sig, siginfo_t*, void*) {
  const int fd = ::open("previous-handler-ran", O_WRONLY | O_CREAT | O_APPEND, 0644);
  const char digit[2] = {static_cast<char>('0' + sig % 10), '\n'};
  if (fd >= 0) {
    ssize_t ignored = ::write(fd, digit, sizeof digit);
    (void)ignored;
    ::close(fd);
  }
}

// Python's faulthandler: restore what was there before and raise again.
void reraisingPreviousHandler(int sig, siginfo_t* info, void* context) {
  markPreviousHandler(sig, info, context);
  signal(sig, SIG_DFL);
  raise(sig);
}

// The trading queues' guard: zeros over the page that faulted, so that the access completes.
void curingPreviousHandler(int sig, siginfo_t* info, void* context) {
  markPreviousHandler(sig, info, context);
  const auto page = reinterpret_cast<uintptr_t>(info->si_addr) & ~uintptr_t{4095};
  // The raw call: the sanitizers' interceptors of mmap are not safe in a signal handler.
  utils::rawSyscall(SYS_mmap, page, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                    0);
}

// Volatile, so the compiler can neither prove the fault nor the endless recursion.
volatile uintptr_t gBadAddress = 16;
volatile int gNoDepthLimit = -1;
volatile uint8_t gSink = 0;

// A file of our own, cut short under its mapping (at `at` when given): the kernel reports the
// access as a bus error. Returns where it was mapped.
volatile uint8_t* touchPastTheEndOfACutFile(volatile uint8_t* at = nullptr) {
  const int fd = ::open("cut", O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::ftruncate(fd, 8192) != 0) return nullptr;
  void* mapped = ::mmap(const_cast<uint8_t*>(at), 8192, PROT_READ,
                        MAP_SHARED | (at != nullptr ? MAP_FIXED : 0), fd, 0);
  if (mapped == MAP_FAILED || ::ftruncate(fd, 0) != 0) return nullptr;
  ::close(fd);
  auto* bytes = static_cast<volatile uint8_t*>(mapped);
  gSink = bytes[4096];
  return bytes;
}

[[gnu::noinline]] int overflowStack(int depth) {
  if (depth == gNoDepthLimit) return 0;
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  return overflowStack(depth + 1) + frame[0];
}

void crashBy(const std::string& cause) {
  if (cause == "segv" || cause == "segv-reraise") {
    *reinterpret_cast<volatile int*>(gBadAddress) = 1;
  } else if (cause == "abort") {
    std::abort();
  } else if (cause == "trap") {
    __builtin_trap();
  } else if (cause == "bus") {
    raise(SIGBUS);
  } else if (cause == "bus-cut" || cause == "bus-cured") {
    touchPastTheEndOfACutFile();
  } else if (cause == "bus-cured-twice") {
    // The same address again at once, cut short anew.
    touchPastTheEndOfACutFile(touchPastTheEndOfACutFile());
  } else if (cause == "fpe") {
    raise(SIGFPE);
  } else if (cause == "thread") {
    std::thread([] {
      utils::setCurrentThreadName("crashingWorker");
      *reinterpret_cast<volatile int*>(gBadAddress) = 1;
    }).join();
  } else if (cause == "overflow") {
    overflowStack(0);
  }
}

TEST(CrashDumpChild, DISABLED_Crashes) {
  const char* cause = std::getenv("TESORA_CRASH");
  ASSERT_NE(cause, nullptr);
  struct sigaction previous = {};
  previous.sa_sigaction = std::strcmp(cause, "segv-reraise") == 0    ? reraisingPreviousHandler
                          : std::strncmp(cause, "bus-cured", 9) == 0 ? curingPreviousHandler
                                                                     : markPreviousHandler;
  previous.sa_flags = SA_SIGINFO | SA_NODEFER;
  if (std::getenv("TESORA_PREVIOUS_IGNORES") != nullptr) {
    // "Ignore", said with SA_SIGINFO: still no function to call.
    previous.sa_handler = SIG_IGN;
    previous.sa_flags = SA_SIGINFO;
  }
  sigemptyset(&previous.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &previous, nullptr);

  utils::installCrashDumpHandler();
  utils::installCrashDumpHandler();  // once per process: still chains to the handler above
  crashBy(cause);
  if (std::strncmp(cause, "bus-cured", 9) != 0) FAIL() << "still alive after " << cause;
}

// Python's faulthandler, as it treats the handlers it finds: enable() keeps the one in front to
// put back, on disable() and on its own fault, and does nothing while it is on.
struct sigaction gFoundByFaulthandler[NSIG];
bool gFaulthandlerOn = false;

void faulthandlerLike(int sig, siginfo_t* info, void* context) {
  markPreviousHandler(sig, info, context);
  sigaction(sig, &gFoundByFaulthandler[sig], nullptr);
  raise(sig);
}

void switchFaulthandlerLike(bool on) {
  if (on == gFaulthandlerOn) return;
  gFaulthandlerOn = on;
  struct sigaction own = {};
  own.sa_sigaction = faulthandlerLike;
  own.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&own.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    sigaction(sig, on ? &own : &gFoundByFaulthandler[sig],
              on ? &gFoundByFaulthandler[sig] : nullptr);
  }
}

// A handler of another's, that takes a fault for its own and ends the process.
void anotherHandler(int sig) {
  const int fd = ::open("another-handler-ran", O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) ::close(fd);
  signal(sig, SIG_DFL);
  raise(sig);
}

TEST(CrashDumpChild, DISABLED_RetakesItsPlace) {
  const char* steps = std::getenv("TESORA_STEPS");
  ASSERT_NE(steps, nullptr);
  switchFaulthandlerLike(true);
  utils::installCrashDumpHandler();
  std::istringstream words(steps);
  for (std::string step; words >> step;) {
    if (step == "disable") {
      switchFaulthandlerLike(false);
    } else if (step == "enable") {
      switchFaulthandlerLike(true);
    } else if (step == "another") {
      signal(SIGSEGV, anotherHandler);
    } else if (step == "retake") {
      utils::retakeCrashDumpHandlerPlace();
    }
  }
  crashBy("segv");
  FAIL() << "still alive";
}

// faulthandler, enabled before the install, puts back the default it found when disabled, and
// goes in front of it when enabled again: the report takes its place back over the one and in
// front of the other, the chain of its install, and from nowhere else. faulthandler enabled
// over the report once it retook a default has the report behind it: going in front of it
// would hand the fault round in a circle.
TEST(CrashDump, RetakesItsPlaceOverTheDefaultOrInFrontOfTheHandlerItHandsOnTo) {
  struct Case {
    const char* steps;
    bool reported;
    int faulthandlerRuns;
    bool anotherRan;
  };
  const Case kCases[] = {
      {"retake", true, 1, false},
      {"disable", false, 0, false},
      {"disable retake", true, 0, false},
      {"disable enable", false, 1, false},
      {"disable enable retake", true, 1, false},
      {"disable retake enable retake", true, 1, false},
      {"another retake", false, 0, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.steps);
    const testsupport::TempDirectory made;
    const std::string& dir = made.path();
    const auto child =
        testsupport::runTestInChild("CrashDumpChild.DISABLED_RetakesItsPlace",
                                    {std::string("TESORA_STEPS=") + c.steps,
                                     "ASAN_OPTIONS=handle_segv=0:detect_leaks=0:use_sigaltstack=0"},
                                    dir);
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.output;
    EXPECT_EQ(WTERMSIG(child.status), SIGSEGV);
    int reports = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      reports += entry.path().extension() == ".dmp" ? 1 : 0;
    }
    EXPECT_EQ(reports, c.reported ? 1 : 0);
    // One line a run: a circle would leave millions, not worth printing.
    const fs::path faulthandlerRan = fs::path(dir) / "previous-handler-ran";
    const std::string runs = fs::exists(faulthandlerRan) ? readFile(faulthandlerRan) : "";
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), c.faulthandlerRuns);
    EXPECT_EQ(fs::exists(fs::path(dir) / "another-handler-ran"), c.anotherRan);
  }
}

// The instant a report name stands for, in ms since 1970, for a zone offsetSeconds east of UTC.
int64_t instantOfName(const std::string& name, int32_t offsetSeconds) {
  const std::string digits = name.substr(0, name.size() - 4);  // without ".dmp"
  const int date = std::stoi(digits.substr(0, 8));
  const int timeOfDay = std::stoi(digits.substr(8, digits.size() - 11));
  const int millis = std::stoi(digits.substr(digits.size() - 3));
  std::tm tm{};
  tm.tm_year = date / 10000 - 1900;
  tm.tm_mon = date / 100 % 100 - 1;
  tm.tm_mday = date % 100;
  tm.tm_hour = timeOfDay / 10000;
  tm.tm_min = timeOfDay / 100 % 100;
  tm.tm_sec = timeOfDay % 100;
  return (static_cast<int64_t>(timegm(&tm)) - offsetSeconds) * 1000 + millis;
}

TEST(CrashDump, ChildLeavesReportRunsPreviousHandlerAndDiesOfItsSignal) {
  struct Case {
    const char* cause;
    int signal;
    const char* zone;
    int32_t offset;
    const char* inReport;
  };
  const Case kCases[] = {
      {"segv", SIGSEGV, "TZ=CST-8", 8 * 3600, "signal: 11 SIGSEGV\ncode: 1\nfault address: 0x"},
      {"segv", SIGSEGV, "TZ=EST5", -5 * 3600, "fault address: 0x0000000000000010"},
      {"segv-reraise", SIGSEGV, "TZ=CST-8", 8 * 3600, "signal: 11 SIGSEGV"},
      {"abort", SIGABRT, "TZ=CST-8", 8 * 3600, "signal: 6 SIGABRT"},
      {"trap", SIGILL, "TZ=CST-8", 8 * 3600, "signal: 4 SIGILL"},
      {"bus", SIGBUS, "TZ=CST-8", 8 * 3600, "signal: 7 SIGBUS"},
      // Handed to the previous handler first, which returns without curing it: it comes back.
      {"bus-cut", SIGBUS, "TZ=CST-8", 8 * 3600, "signal: 7 SIGBUS\ncode: 2\n"},
      {"fpe", SIGFPE, "TZ=CST-8", 8 * 3600, "signal: 8 SIGFPE"},
      {"thread", SIGSEGV, "TZ=CST-8", 8 * 3600, " crashingWorker\n"},
      {"overflow", SIGSEGV, "TZ=CST-8", 8 * 3600, "signal: 11 SIGSEGV"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.cause) + " " + c.zone);
    const testsupport::TempDirectory made;
    const std::string& dir = made.path();
    const int64_t before = utils::nowMilliseconds();
    // The sanitizers' own handlers of these signals would end the child first.
    const auto child = testsupport::runTestInChild(
        "CrashDumpChild.DISABLED_Crashes",
        {std::string("TESORA_CRASH=") + c.cause, c.zone,
         "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:"
         "handle_abort=0:detect_leaks=0:use_sigaltstack=0"},
        dir);
    const int64_t after = utils::nowMilliseconds();

    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.output;
    EXPECT_EQ(WTERMSIG(child.status), c.signal);
    EXPECT_EQ(readFile(fs::path(dir) / "previous-handler-ran"),
              std::string(1, static_cast<char>('0' + c.signal % 10)) + "\n");

    std::vector<std::string> reports;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() == ".dmp") reports.push_back(entry.path().filename());
    }
    ASSERT_EQ(reports.size(), 1u);
    const int64_t stamped = instantOfName(reports[0], c.offset);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
    const std::string report = readFile(fs::path(dir) / reports[0]);
    EXPECT_NE(report.find(c.inReport), std::string::npos) << report;
    EXPECT_NE(report.find("backtrace:\n  0x"), std::string::npos);
    EXPECT_NE(report.find("memory map:\n"), std::string::npos);
  }
}

// A bus error that the handler installed before the crash report cures (a queue file cut short
// under the trading client) is no crash, however soon the same address faults again.
TEST(CrashDump, BusErrorCuredByThePreviousHandlerLeavesNoReport) {
  struct Case {
    const char* cause;
    const char* previousRan;
  };
  const Case kCases[] = {{"bus-cured", "7\n"}, {"bus-cured-twice", "7\n7\n"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.cause);
    const testsupport::TempDirectory made;
    const std::string& dir = made.path();
    const auto child = testsupport::runTestInChild(
        "CrashDumpChild.DISABLED_Crashes",
        {std::string("TESORA_CRASH=") + c.cause,
         "ASAN_OPTIONS=handle_sigbus=0:detect_leaks=0:use_sigaltstack=0"},
        dir);
    EXPECT_TRUE(child.passedOneTest()) << child.output;
    EXPECT_EQ(readFile(fs::path(dir) / "previous-handler-ran"), c.previousRan);
    for (const auto& entry : fs::directory_iterator(dir)) {
      EXPECT_NE(entry.path().extension(), ".dmp") << readFile(entry.path());
    }
  }
}

// A signal ignored before the crash report went in has no handler to hand on to, whatever its
// flags say: the report is written and the signal ends the process.
TEST(CrashDump, IgnoredPreviousHandlerIsNeverCalled) {
  struct Case {
    const char* cause;
    int signal;
  };
  const Case kCases[] = {{"bus-cut", SIGBUS}, {"abort", SIGABRT}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.cause);
    const testsupport::TempDirectory made;
    const std::string& dir = made.path();
    const auto child = testsupport::runTestInChild(
        "CrashDumpChild.DISABLED_Crashes",
        {std::string("TESORA_CRASH=") + c.cause, "TESORA_PREVIOUS_IGNORES=1",
         "ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_abort=0:detect_leaks=0:"
         "use_sigaltstack=0"},
        dir);
    ASSERT_TRUE(WIFSIGNALED(child.status)) << child.output;
    EXPECT_EQ(WTERMSIG(child.status), c.signal);
    std::vector<std::string> reports;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() == ".dmp") reports.push_back(readFile(entry.path()));
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("signal: " + std::to_string(c.signal) + " "), std::string::npos)
        << reports[0];
  }
}

// A crashing process writes where it stands, under a name anyone can predict: it must never
// open what is already there (a planted link would make it truncate the link's target), and
// the report, which holds the memory map, is for its owner only.
TEST(CrashDump, ReportIsANewOwnerOnlyFileBesideWhateverHoldsItsName) {
  constexpr const char* kName = "2024010593005007.dmp";
  struct Case {
    const char* what;
    std::vector<std::string> planted;  // files already there; "->" makes a link to victim
    const char* chosen;
  };
  const Case kCases[] = {
      {"free name", {}, "2024010593005007.dmp"},
      {"an earlier report", {"2024010593005007.dmp"}, "2024010593005007-1.dmp"},
      {"a planted link", {"->2024010593005007.dmp"}, "2024010593005007-1.dmp"},
      {"two taken", {"2024010593005007.dmp", "->2024010593005007-1.dmp"}, "2024010593005007-2.dmp"},
  };
  const std::string home = fs::current_path();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const testsupport::TempDirectory made;
    const std::string& dir = made.path();
    const std::string victim = dir + "/victim";
    std::ofstream(victim) << "keep";
    for (const std::string& p : c.planted) {
      if (p.starts_with("->")) {
        ASSERT_EQ(::symlink(victim.c_str(), (dir + "/" + p.substr(2)).c_str()), 0);
      } else {
        std::ofstream(dir + "/" + p) << "earlier";
      }
    }
    fs::current_path(dir);
    const mode_t mask = ::umask(0);
    char chosen[64] = {};
    const int fd = utils::createCrashReport(kName, chosen, sizeof chosen);
    ::umask(mask);
    fs::current_path(home);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "report", 6), 6);
    ::close(fd);
    EXPECT_STREQ(chosen, c.chosen);
    struct stat st {};
    ASSERT_EQ(::lstat((dir + "/" + c.chosen).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(dir + "/" + c.chosen), "report");
    EXPECT_EQ(readFile(victim), "keep");
    for (const std::string& p : c.planted) {
      if (!p.starts_with("->")) {
        EXPECT_EQ(readFile(dir + "/" + p), "earlier");
      }
    }
  }
}

}  // namespace
