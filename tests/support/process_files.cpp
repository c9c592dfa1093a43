/*
 * Reads files whole and counts this process's threads by name through /proc, with a polling wait
 * for such a count to settle.
 */
#include "tests/support/process_files.h"

#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

int threadsNamed(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string seen;
    std::getline(comm, seen);
    // getline drops the trailing newline of comm, so the whole name is compared.
    count += seen == name ? 1 : 0;
  }
  return count;
}

int countOnceAt(int expected, const std::function<int()>& count, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int seen = count();
  // Polls once a millisecond and returns the last count even if it never matched, leaving the
  // comparison to the caller.
  while (seen != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    seen = count();
  }
  return seen;
}

}  // namespace testsupport
