#pragma once

#include <cstddef>
#include <cstdint>

namespace utils {

// Installs, once per process, a handler of the fatal signals SIGSEGV, SIGBUS, SIGILL, SIGFPE
// and SIGABRT. On a crash it writes a text report (signal, fault address, thread, backtrace,
// memory map) to "<YYYYMMDD><HHMMSS without leading zeros><mmm>.dmp" in the current directory,
// local time, readable by the owner only; then calls the handler that was installed before it
// (Python's faulthandler keeps working) and lets the signal kill the process as it would have.
// A bus error the kernel reports goes to that earlier handler first: when it returns without
// raising the signal and the faulting address reads now (utils::addressReadable), it cured the
// fault (the trading queues' guard does so for a queue file cut short) and no report is
// written. Where the report stands in the process's SIGBUS chain: shm_queue/mapping_guard.h.
// A SIGABRT from a finalising interpreter's own fatal error (already reported on stderr, which it
// keeps faulthandler from reporting again) gets no report either: one of the backtrace's frames
// is in its fatal-error functions. Every other SIGABRT at the end gets its report, as while the
// script runs: heap corruption the C library catches, os.abort(), a signal sent from outside.
// faulthandler, enabled before the install (-X faulthandler, PYTHONFAULTHANDLER, pytest's
// plugin), puts back the default action it found, over this handler, whenever it is disabled
// (pytest disables it as its run ends) or shut down: near finalisation's end, and by the
// interpreter's fatal error before its abort. reinstallCrashDumpHandlerOverTheDefault, below,
// gets this handler back over that default: Tesora runs it as the script's exit begins, and it
// runs again once the interpreter has finalised (Py_AtExit), so a crash in the process's last
// steps (static destructors, C atexit handlers) is reported. A crash while the script runs after
// faulthandler.disable() is not, nor, with faulthandler left on, one between its shutdown and
// the interpreter's end.
// A report that cannot be created or written whole (a full disk) is removed and one line on
// stderr says so.
//
// What the handler calls, and why each is safe inside it:
//  - system calls that POSIX lists as async-signal-safe (open, write, read, fsync, close,
//    unlink, clock_gettime, sigaction, pthread_sigmask, sigpending, raise, getpid) and raw ones
//    that take no user-space lock (gettid, prctl for the thread's name, pipe2, and
//    nanosleep, which POSIX does not list but which on Linux is a plain system call);
//  - lock-free atomics (which thread reports) and plain arithmetic for the name; the time-zone
//    offset is taken here, at install, so a summer-time change after it shifts report names by
//    an hour;
//  - backtrace: not async-signal-safe by itself, because its first call loads the unwinder,
//    which allocates; install makes that first call, so in the handler it only walks frames;
//  - backtrace_symbols_fd, which writes without allocating.
//    Both find a frame's library through the dynamic loader, which may take its lock (a
//    recursive one): a crash while another thread loads a library waits for it, and one
//    inside the loader itself may find its lists half changed and leave a report without
//    symbols, or none;
//  - the interpreter's Py_IsFinalizing (a read of one pointer), found at install with where its
//    fatal-error functions lie, which the backtrace's return addresses are compared with; on
//    x86-64 also the five bytes of code before a return address in the interpreter's code,
//    read to see whether its call went to the function they all call (the interpreter's
//    readable code segments are found at install);
//  - the handler installed before it, whatever that one calls.
// The alternate signal stack, which a stack overflow needs, is set up for the installing thread
// only.
void installCrashDumpHandler();

// Gives every fatal signal whose action is the default again this handler back, over a default
// that another put back (faulthandler.disable()); a signal that another handler has taken keeps
// it, in front. Nothing before the install. Not async-signal-safe. Run once the script (and
// pytest's run) has ended: a default action found then is what faulthandler left behind, and no
// choice the script still acts on.
void reinstallCrashDumpHandlerOverTheDefault();

// Milliseconds since 1970-01-01 UTC.
int64_t nowMilliseconds();

// Writes the report's file name for the instant ms, in the zone utcOffsetSeconds east of UTC,
// into out (NUL-terminated, cut to size). Returns the name's full length. Async-signal-safe.
std::size_t crashDumpFileName(int64_t ms, int32_t utcOffsetSeconds, char* out, std::size_t size);

// Creates the report file `name` (owner-only, 0600), or, when that name exists as anything at
// all (an earlier report, a planted link), the first free of "<name without .dmp>-1.dmp" to
// "-99.dmp"; nothing that exists is opened. Returns the open descriptor and the name used in
// `chosen` (NUL-terminated, cut to size), or -1. Async-signal-safe.
int createCrashReport(const char* name, char* chosen, std::size_t size);

}  // namespace utils
