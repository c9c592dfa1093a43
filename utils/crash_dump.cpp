#include "utils/crash_dump.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <initializer_list>
#include <mutex>

#include "utils/raw_syscall.h"
#include "utils/saved_handler.h"
#include "utils/time_utils.h"

namespace utils {
namespace {

// Everything below the handler runs inside a signal handler: no allocation, no locks, no stdio.

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kAltStackSize = 128 * 1024;
constexpr int kMaxFrames = 128;
// A second crashing thread waits this long for the first one's report before handing over.
constexpr int kOtherThreadWaitMs = 5000;
// How many suffixed names a report tries when its own name is taken.
constexpr int kMaxReportSuffix = 99;

struct sigaction gPrevious[NSIG];
int32_t gUtcOffsetSeconds = 0;
std::atomic<pid_t> gReporter{0};
std::atomic<bool> gReportDone{false};
std::atomic<bool> gInstalled{false};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "read and written inside the signal handler");

// Where one loaded object keeps its code: its readable executable segments, found at install.
struct CodeOf {
  static constexpr int kMaxSegments = 4;
  uintptr_t begin[kMaxSegments] = {};
  uintptr_t end[kMaxSegments] = {};
  int segments = 0;

  // True when all of [address, address + size) lies in one segment, and so reads.
  bool holds(uintptr_t address, uintptr_t size = 1) const {
    for (int i = 0; i < segments; ++i) {
      if (address >= begin[i] && address < end[i] && size <= end[i] - address) return true;
    }
    return false;
  }
};

// The interpreter's code (the executable or libpython, where the process has an interpreter).
CodeOf gInterpreterCode;
// The interpreter's Py_IsFinalizing (_Py_IsFinalizing before 3.13): a read of one pointer.
int (*gInterpreterFinalizing)() = nullptr;

// The interpreter's exported fatal-error functions that a finalising interpreter reaches, each
// from its ELF symbol: where they are, begin to end. Py_ExitStatusException is left out: it
// fails only at start-up, and its other way out is exit(), whose handlers may abort for real.
constexpr const char* kFatalErrorFunctions[] = {
    "Py_FatalError", "_Py_FatalErrorFunc", "_Py_FatalErrorFormat", "_Py_FatalRefcountErrorFunc"};
constexpr int kMaxFatalErrorSpans = sizeof kFatalErrorFunctions / sizeof kFatalErrorFunctions[0];
uintptr_t gFatalErrorBegin[kMaxFatalErrorSpans] = {};
uintptr_t gFatalErrorEnd[kMaxFatalErrorSpans] = {};
int gFatalErrorSpans = 0;
// The internal function that every one of them calls to report and abort, found as the callee of
// Py_FatalError's last instruction (x86-64 only; 0 elsewhere). A hidden function calls it too:
// 3.13 no longer exports _Py_FatalErrorFormat, which reports a stream's lock held at exit.
uintptr_t gFatalErrorCallee = 0;

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// Decimal digits of value into out, returning their count (at most 20).
std::size_t decimal(uint64_t value, char* out) {
  char reversed[20];
  std::size_t n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
  return n;
}

// All of `size` bytes, or false with errno set (a full disk gives ENOSPC, or a short write).
bool writeAll(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A small buffered writer over a file descriptor.
class ReportWriter {
 public:
  explicit ReportWriter(int fd) : fd_(fd) {}
  ~ReportWriter() { flush(); }

  ReportWriter& text(const char* s) {
    while (*s != '\0') put(*s++);
    return *this;
  }
  ReportWriter& number(int64_t value) {
    if (value < 0) put('-');
    char digits[20];
    const uint64_t magnitude =
        value < 0 ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
    const std::size_t n = decimal(magnitude, digits);
    for (std::size_t i = 0; i < n; ++i) put(digits[i]);
    return *this;
  }
  ReportWriter& hex(uintptr_t value) {
    text("0x");
    for (int shift = static_cast<int>(sizeof value * 8) - 4; shift >= 0; shift -= 4) {
      put("0123456789abcdef"[(value >> shift) & 0xF]);
    }
    return *this;
  }
  int fd() const { return fd_; }

  void flush() {
    if (!writeAll(fd_, buffer_, used_)) failed(errno);
    used_ = 0;
  }
  // Keeps the first reason the report could not be written whole; 0 while it could.
  void failed(int error) {
    if (error_ == 0) error_ = error != 0 ? error : EIO;
  }
  int error() const { return error_; }

 private:
  void put(char c) {
    if (used_ == sizeof buffer_) flush();
    buffer_[used_++] = c;
  }

  int fd_;
  int error_ = 0;
  std::size_t used_ = 0;
  char buffer_[512];
};

// Copies a file into the report unbuffered: the memory map of a large process is long.
void copyFile(const char* path, ReportWriter& out) {
  const int in = ::open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  out.flush();
  char chunk[1024];
  for (;;) {
    const ssize_t n = ::read(in, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!writeAll(out.fd(), chunk, static_cast<std::size_t>(n))) {
      out.failed(errno);
      break;
    }
  }
  ::close(in);
}

// The reason for errno, as strerror would give it; strerror itself is not async-signal-safe.
const char* errorText(int error) {
  switch (error) {
    case ENOSPC:
      return "No space left on device";
    case EDQUOT:
      return "Disk quota exceeded";
    case EFBIG:
      return "File too large";
    case EIO:
      return "Input/output error";
    case EROFS:
      return "Read-only file system";
    case EACCES:
      return "Permission denied";
    case EMFILE:
    case ENFILE:
      return "Too many open files";
    default:
      return nullptr;
  }
}

// One line on stderr: a missing or removed report must not pass unnoticed.
void sayReportLost(const char* name, int error, const char* what) {
  ReportWriter err(STDERR_FILENO);
  err.text("crash report");
  if (name != nullptr) err.text(" ").text(name);
  err.text(" ").text(what).text(": ");
  if (const char* text = errorText(error)) {
    err.text(text);
  } else {
    err.text("error ").number(error);
  }
  err.text("\n");
}

void writeCrashDump(int sig, const siginfo_t* info) {
  char name[64];
  crashDumpFileName(nowMilliseconds(), gUtcOffsetSeconds, name, sizeof name);
  char chosen[80];
  const int fd = createCrashReport(name, chosen, sizeof chosen);
  if (fd < 0) {
    sayReportLost(name, errno, "could not be created");
    return;
  }
  int error = 0;
  {
    ReportWriter out(fd);
    out.text("crash report\nsignal: ").number(sig).text(" ").text(signalName(sig));
    if (info != nullptr) {
      out.text("\ncode: ").number(info->si_code);
      out.text("\nfault address: ").hex(reinterpret_cast<uintptr_t>(info->si_addr));
    }
    char threadName[17] = {};
    ::prctl(PR_GET_NAME, threadName, 0, 0, 0);
    out.text("\nprocess: ").number(::getpid());
    out.text("\nthread: ").number(static_cast<int64_t>(rawSyscall(SYS_gettid)));
    out.text(" ").text(threadName);
    out.text("\nbacktrace:\n");
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    for (int i = 0; i < count; ++i) {
      out.text("  ").hex(reinterpret_cast<uintptr_t>(frames[i])).text("\n");
    }
    out.text("symbols:\n");
    out.flush();
    ::backtrace_symbols_fd(frames, count, fd);
    out.text("memory map:\n");
    out.flush();
    copyFile("/proc/self/maps", out);
    out.flush();
    error = out.error();
  }
  // A file system that allocates late reports a full disk only here.
  if (error == 0 && ::fsync(fd) != 0 && errno != EINVAL) error = errno;
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) {
    // An empty or cut report would pass for a whole one.
    ::unlink(chosen);
    sayReportLost(chosen, error, "could not be written whole and was removed");
  }
}

// The raw call: nanosleep is not on POSIX's list of async-signal-safe functions (only sleep is),
// but on Linux it is a plain system call, which this form makes plain.
void sleepOneMillisecond() {
  timespec pause{0, 1000000};
  rawSyscall(SYS_nanosleep, &pause, nullptr);
}

// Hands a kernel-reported fault to the handler installed before ours, with the signal held
// back. True when that handler returned without raising it and the faulting address reads now:
// it cured the fault (the queues' guard maps zeros over a queue file cut short), and the
// instruction runs again. False when it wants the process to end (it raised the signal, or left
// the default action to kill on the instruction's next run) or returned with the address as it
// was; the signal stays held.
bool curedBelow(int sig, siginfo_t* info, void* context) {
  sigset_t held, before;
  sigemptyset(&held);
  sigaddset(&held, sig);
  ::pthread_sigmask(SIG_BLOCK, &held, &before);
  const bool readBefore = addressReadable(info->si_addr);
  callSignalHandler(gPrevious[sig], sig, info, context);
  sigset_t pending;
  const bool cured = ::sigpending(&pending) == 0 && sigismember(&pending, sig) == 0 &&
                     !readBefore && addressReadable(info->si_addr);
  if (!cured) return false;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return true;
}

// Where the 5-byte relative call (x86-64's E8 rel32) that ends at `end` goes, or 0 when the
// bytes before `end` are no such call. The caller makes sure they are the interpreter's code.
uintptr_t relativeCallTarget(uintptr_t end) {
#if defined(__x86_64__)
  const auto* code = reinterpret_cast<const unsigned char*>(end - 5);
  if (code[0] != 0xE8) return 0;
  const uint32_t offset = code[1] | code[2] << 8 | code[3] << 16 | uint32_t{code[4]} << 24;
  return end + static_cast<uintptr_t>(static_cast<intptr_t>(static_cast<int32_t>(offset)));
#else
  static_cast<void>(end);
  return 0;
#endif
}

// An abort that a finalising interpreter made itself: its fatal error (it finds sys.stdout's lock
// held by a thread it stopped, for one), reported on stderr already, and kept from faulthandler
// so as not to be reported twice. Told by a frame of its fatal-error path, wherever that frame
// stands: faulthandler's handler, interpreter code too, may sit between ours and the abort.
bool interpreterAbortedWhileFinalising() {
  if (gInterpreterFinalizing == nullptr || gInterpreterFinalizing() == 0) return false;
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  for (int i = 0; i < count; ++i) {
    const auto returnAddress = reinterpret_cast<uintptr_t>(frames[i]);
    // A return address: the call before it may be the last instruction of its function.
    for (int span = 0; span < gFatalErrorSpans; ++span) {
      if (returnAddress - 1 >= gFatalErrorBegin[span] && returnAddress - 1 < gFatalErrorEnd[span]) {
        return true;
      }
    }
    if (gFatalErrorCallee != 0 && returnAddress > 5 &&
        gInterpreterCode.holds(returnAddress - 5, 5) &&
        relativeCallTarget(returnAddress) == gFatalErrorCallee) {
      return true;
    }
  }
  return false;
}

void crashSignalHandler(int sig, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  // A bus error the kernel reports may be one that the handler below cures (a file cut short
  // under its mapping): it comes first, and the report is written when it did not cure it.
  // Other faults are reported first, in case the handler below crashes too.
  bool previousRan = false;
  if (sig == SIGBUS && info != nullptr && info->si_code > 0 && namesSignalHandler(gPrevious[sig])) {
    previousRan = true;
    if (curedBelow(sig, info, context)) {
      errno = savedErrno;
      return;
    }
  }

  const pid_t self = static_cast<pid_t>(rawSyscall(SYS_gettid));
  pid_t expected = 0;
  if (sig == SIGABRT && interpreterAbortedWhileFinalising()) {
    // The interpreter's own report stands alone.
  } else if (gReporter.compare_exchange_strong(expected, self)) {
    writeCrashDump(sig, info);
    gReportDone.store(true);
  } else if (expected != self) {
    // Another thread is writing its report; a fault inside our own report goes straight on.
    for (int waited = 0; waited < kOtherThreadWaitMs && !gReportDone.load(); ++waited) {
      sleepOneMillisecond();
    }
  }

  if (!previousRan) callSignalHandler(gPrevious[sig], sig, info, context);

  // Whatever the previous handler did, the signal ends the process as it would have.
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(sig);
  errno = savedErrno;  // a fault re-executes its instruction and dies of the default action
}

void installAltStack() {
  stack_t current = {};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
      current.ss_size >= kAltStackSize) {
    return;  // someone (faulthandler) gave this thread a large enough one
  }
  // Never freed: the handler may run until exit. Held by a static, so the leak checker sees it
  // held rather than lost.
  static char* const block = new char[kAltStackSize];
  stack_t stack = {};
  stack.ss_sp = block;
  stack.ss_size = kAltStackSize;
  ::sigaltstack(&stack, nullptr);
}

// The executable segments of the loaded object that holds `address`.
void findCode(const void* address, CodeOf* code) {
  struct Search {
    uintptr_t address;
    CodeOf* code;
  } search{reinterpret_cast<uintptr_t>(address), code};
  ::dl_iterate_phdr(
      [](dl_phdr_info* object, std::size_t, void* data) -> int {
        const Search& search = *static_cast<Search*>(data);
        bool found = false;
        for (int i = 0; i < object->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = object->dlpi_phdr[i];
          const uintptr_t begin = object->dlpi_addr + segment.p_vaddr;
          found = found || (segment.p_type == PT_LOAD && search.address >= begin &&
                            search.address < begin + segment.p_memsz);
        }
        if (!found) return 0;
        for (int i = 0; i < object->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = object->dlpi_phdr[i];
          CodeOf& code = *search.code;
          if (segment.p_type != PT_LOAD || (segment.p_flags & (PF_X | PF_R)) != (PF_X | PF_R)) {
            continue;
          }
          if (code.segments == CodeOf::kMaxSegments) break;
          code.begin[code.segments] = object->dlpi_addr + segment.p_vaddr;
          code.end[code.segments] = code.begin[code.segments] + segment.p_memsz;
          ++code.segments;
        }
        return 1;
      },
      &search);
}

// Looked up by name, so that a process without an interpreter (a C++ test) needs none.
void findInterpreter() {
  const void* fatalError = ::dlsym(RTLD_DEFAULT, "Py_FatalError");
  void* finalizing = ::dlsym(RTLD_DEFAULT, "Py_IsFinalizing");
  if (finalizing == nullptr) finalizing = ::dlsym(RTLD_DEFAULT, "_Py_IsFinalizing");
  if (fatalError == nullptr || finalizing == nullptr) return;
  findCode(fatalError, &gInterpreterCode);
  for (const char* name : kFatalErrorFunctions) {
    void* function = ::dlsym(RTLD_DEFAULT, name);
    Dl_info object{};
    void* entry = nullptr;
    if (function == nullptr || ::dladdr1(function, &object, &entry, RTLD_DL_SYMENT) == 0 ||
        entry == nullptr) {
      continue;
    }
    const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
    if (symbol->st_size == 0) continue;
    const auto begin = reinterpret_cast<uintptr_t>(function);
    gFatalErrorBegin[gFatalErrorSpans] = begin;
    gFatalErrorEnd[gFatalErrorSpans] = begin + symbol->st_size;
    ++gFatalErrorSpans;
    // Py_FatalError only reports and aborts: its last instruction is the call that does so.
    if (function == fatalError && symbol->st_size >= 5 &&
        gInterpreterCode.holds(begin + symbol->st_size - 5, 5)) {
      const uintptr_t callee = relativeCallTarget(begin + symbol->st_size);
      if (gInterpreterCode.holds(callee)) gFatalErrorCallee = callee;
    }
  }
  gInterpreterFinalizing = reinterpret_cast<int (*)()>(finalizing);
}

const struct sigaction& ownAction() {
  static const struct sigaction action = [] {
    struct sigaction made = {};
    made.sa_sigaction = crashSignalHandler;
    made.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&made.sa_mask);
    return made;
  }();
  return action;
}

}  // namespace

int64_t nowMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::size_t crashDumpFileName(int64_t ms, int32_t utcOffsetSeconds, char* out, std::size_t size) {
  // Remainders taken non-negative, so instants before 1970 name their own day.
  const int64_t millis = (ms % 1000 + 1000) % 1000;
  const int64_t seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0) + utcOffsetSeconds;
  const int64_t secondOfDay = (seconds % 86400 + 86400) % 86400;
  const int32_t date = dateOfSecondsUtc(seconds);
  const int64_t timeOfDay =
      secondOfDay / 3600 * 10000 + secondOfDay % 3600 / 60 * 100 + secondOfDay % 60;

  char name[64];
  std::size_t n = 0;
  if (date < 0) name[n++] = '-';
  n += decimal(static_cast<uint64_t>(date < 0 ? -static_cast<int64_t>(date) : date), name + n);
  n += decimal(static_cast<uint64_t>(timeOfDay), name + n);
  name[n++] = static_cast<char>('0' + millis / 100);
  name[n++] = static_cast<char>('0' + millis / 10 % 10);
  name[n++] = static_cast<char>('0' + millis % 10);
  for (const char c : {'.', 'd', 'm', 'p'}) name[n++] = c;

  if (size > 0) {
    const std::size_t copied = n < size - 1 ? n : size - 1;
    for (std::size_t i = 0; i < copied; ++i) out[i] = name[i];
    out[copied] = '\0';
  }
  return n;
}

int createCrashReport(const char* name, char* chosen, std::size_t size) {
  // The name without ".dmp", for the suffixed forms.
  std::size_t stem = 0;
  while (name[stem] != '\0') ++stem;
  if (stem >= 4) stem -= 4;
  for (int attempt = 0; attempt <= kMaxReportSuffix; ++attempt) {
    char candidate[96];
    std::size_t n = 0;
    if (attempt == 0) {
      for (; name[n] != '\0' && n < sizeof candidate - 1; ++n) candidate[n] = name[n];
    } else {
      for (; n < stem && n < sizeof candidate - 16; ++n) candidate[n] = name[n];
      candidate[n++] = '-';
      n += decimal(static_cast<uint64_t>(attempt), candidate + n);
      for (const char c : {'.', 'd', 'm', 'p'}) candidate[n++] = c;
    }
    candidate[n] = '\0';
    // A new file only: a name planted in advance, as a file or a link, is never written.
    const int fd = ::open(candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (size > 0) {
        const std::size_t copied = n < size - 1 ? n : size - 1;
        for (std::size_t i = 0; i < copied; ++i) chosen[i] = candidate[i];
        chosen[copied] = '\0';
      }
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

void retakeCrashDumpHandlerPlace() {
  if (!gInstalled.load()) return;
  for (const int sig : kFatalSignals) {
    struct sigaction current = {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    const bool isDefault = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
    // The handler this one still hands on to, in front again: faulthandler enabled anew after a
    // disable() put back what it found. Were this handler behind that one too, a signal would go
    // round between the two. faulthandler never has it there: it goes in front only over what its
    // disable() put back (its enable() does nothing while it is on), and once a retake went over
    // a default this handler hands on to that default. The queues' guard, which takes first place
    // on its own and keeps this handler below it, ends such a round: it walks its chain once.
    const bool isTheOneBehind =
        namesSignalHandler(current) && sameSignalHandler(current, gPrevious[sig]);
    if (!isDefault && !isTheOneBehind) continue;
    gPrevious[sig] = current;
    ::sigaction(sig, &ownAction(), nullptr);
  }
}

void installCrashDumpHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) != nullptr) {
      gUtcOffsetSeconds = static_cast<int32_t>(local.tm_gmtoff);
    }
    // The first backtrace loads the unwinder, which allocates: do it now, not in the handler.
    void* frame[1];
    ::backtrace(frame, 1);
    installAltStack();
    findInterpreter();

    for (const int sig : kFatalSignals) ::sigaction(sig, &ownAction(), &gPrevious[sig]);
    gInstalled.store(true);
    // Once the interpreter has finalised: faulthandler, enabled before the install, puts back
    // the default action it found as finalisation shuts it down near its end, so a crash in
    // the process's last steps (C++ static destructors, C atexit handlers) would leave nothing.
    // Looked up by name, as the interpreter is.
    const auto atExit = reinterpret_cast<int (*)(void (*)())>(::dlsym(RTLD_DEFAULT, "Py_AtExit"));
    if (atExit != nullptr) atExit(retakeCrashDumpHandlerPlace);
  });
}

}  // namespace utils
