#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// The whole file as bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// How many threads of this process carry the name, as /proc/self/task/*/comm shows it.
int threadsNamed(const std::string& name);

}  // namespace testsupport
