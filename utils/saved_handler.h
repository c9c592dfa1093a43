#pragma once

#include <signal.h>

namespace utils {

// A disposition saved from sigaction, as a handler that goes in front of it keeps it in order to
// hand signals on. All three are async-signal-safe.

// Whether it names a function. Told by the handler's value, as the kernel tells it: SIG_DFL and
// SIG_IGN stay what they are whatever the flags say (SA_SIGINFO with SIG_IGN is still "ignore").
bool namesSignalHandler(const struct sigaction& action);

// Calls the function it names, as the kernel would have called it. False when it names none
// (SIG_DFL, SIG_IGN): what then happens is the caller's to decide.
bool callSignalHandler(const struct sigaction& action, int sig, siginfo_t* info, void* context);

// Whether two dispositions would handle a signal alike: the same function called the same way,
// or the same one of SIG_DFL and SIG_IGN. Masks and the other flags are not compared.
bool sameSignalHandler(const struct sigaction& a, const struct sigaction& b);

}  // namespace utils
