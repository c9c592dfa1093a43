#pragma once

#include <signal.h>

namespace utils {

// A disposition saved from sigaction, as a handler that goes in front of it keeps it in order to
// hand signals on, and the test of whether a handler it handed a fault to cured it. All four are
// async-signal-safe.

// Whether it names a function. Told by the handler's value, as the kernel tells it: SIG_DFL and
// SIG_IGN stay what they are whatever the flags say (SA_SIGINFO with SIG_IGN is still "ignore").
bool namesSignalHandler(const struct sigaction& action);

// Calls the function it names, as the kernel would have called it. False when it names none
// (SIG_DFL, SIG_IGN): what then happens is the caller's to decide.
bool callSignalHandler(const struct sigaction& action, int sig, siginfo_t* info, void* context);

// Whether two dispositions would handle a signal alike: the same function called the same way,
// or the same one of SIG_DFL and SIG_IGN. Masks and the other flags are not compared.
bool sameSignalHandler(const struct sigaction& a, const struct sigaction& b);

// Whether the byte at `address` reads now: false only when the kernel, asked to copy it into a
// pipe made for the question, answers that a read of ours would fault there. A handler that
// returns from a fault at an address that did not read, and after which it reads, cured it: the
// faulting access runs again and completes. A fault whose address read already (not a missing
// page) no return can be shown to cure, nor any fault when the pipe cannot be made (the process
// is out of file descriptors, or a sandbox refuses pipe2): every address then reads. Keeps
// errno.
bool addressReadable(const void* address);

}  // namespace utils
