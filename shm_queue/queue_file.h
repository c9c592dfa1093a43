#pragma once

#include <string>
#include <string_view>

namespace base::ringbuffer {

// True for a queue name that stays inside the directory it is joined to: not empty, and no '/',
// "..", NUL or other control character. For callers that build queue paths from outside input.
bool isSafeQueueName(std::string_view name);

// True when `fileName` can name a queue file: no NUL anywhere, and a last component that is not
// empty, "." or ".." and holds no control character. Otherwise the reason goes to `error`.
bool isUsableQueuePath(const std::string& fileName, std::string* error = nullptr);

// Makes the missing parent directories of `fileName`, owner-only; errors are left to the
// operations that follow.
void makeParentDirectories(const std::string& fileName);

// True when the open file `fd` is still the one at `fileName`.
bool isStillAtName(int fd, const std::string& fileName);

// Removes an existing queue file before a new one takes its name. True when the name is free
// afterwards (or its state cannot be read: creating the file will then tell). False, with the
// reason in `error`, when another process holds the file open (as the terminal's platform
// refuses to remove such a file), or it is not a regular file, or it cannot be removed. The
// named semaphore of a removed wait-type-3 file goes with it.
bool removeUnheldQueueFile(const std::string& fileName, std::string* error = nullptr);

}  // namespace base::ringbuffer
