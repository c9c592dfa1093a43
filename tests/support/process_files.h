#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace testsupport {

// The whole file as bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// How many threads of this process carry the name, as /proc/self/task/*/comm shows it.
int threadsNamed(const std::string& name);

// count() once it equals `expected`, or as it is when `limit` has passed. A thread leaves /proc a
// moment after a join of it has returned (the kernel wakes the joiner as the thread lets go of
// its memory, before it lets go of the task), so a count that falls with a join is waited for.
int countOnceAt(int expected, const std::function<int()>& count,
                std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace testsupport
