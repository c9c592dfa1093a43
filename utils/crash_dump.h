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
// faulthandler, enabled before the install (-X faulthandler, PYTHONFAULTHANDLER, a script's own
// faulthandler.enable(), pytest's plugin), puts back the default action it found, over this
// handler, whenever it is disabled (pytest disables it as its run ends) or shut down: near
// finalisation's end, and by the interpreter's fatal error before its abort. Enabled again after
// a disable (a script may; pytest does as its run ends when faulthandler was on before the run),
// it goes in front of that default, with this handler out of the chain.
// retakeCrashDumpHandlerPlace, below, puts this handler back in front of either. Tesora runs it
// as Python begins to wait for the script's non-daemon threads (a callback of threading's
// private _register_atexit; those registered after the import run before it, concurrent.futures'
// join of its workers for one; without it the exit hook is the first), as the script's exit
// begins (its atexit hook) and once the interpreter has finalised (Py_AtExit), so a crash in the
// process's last steps (static destructors, C atexit handlers) is reported. Not reported: a crash
// after a disable, faulthandler enabled again or not, until the next of those three (while the
// script still runs, between a pytest run's end and that wait, in those later callbacks); nor,
// with faulthandler left on, one between its shutdown and the interpreter's end.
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

// Gives every fatal signal this handler back where its action is the default again (put back
// by faulthandler.disable()) or where the handler this one hands on to is in front again
// (faulthandler enabled anew after that): the chain of the install, as it was. The one handed on
// to is the one found at install until a retake over a default; faulthandler enabled after that
// has this handler behind it and keeps its place, as does any other handler in front. Nothing
// before the install. Not async-signal-safe. Run once the script (and pytest's run) has ended:
// what it finds then is what faulthandler was left as, no choice the script still acts on.
void retakeCrashDumpHandlerPlace();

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
