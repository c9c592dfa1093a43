/*
 * Runs a single test of this same binary in a new process and reports how it ended. runTestInChild
 * builds the child's environment and arguments, forks, re-executes /proc/self/exe with a gtest
 * filter, and collects stdout and stderr through one pipe until end of file or the deadline.
 * ChildResult::passedOneTest then judges the collected status and text. TempDirectory gives a test
 * a scratch directory that only the creating process deletes.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

extern char** environ;

namespace testsupport {

ChildResult runTestInChild(const std::string& test, const std::vector<std::string>& environment,
                           const std::string& directory, std::chrono::milliseconds limit) {
  // Everything the child needs is built before fork: between fork and exec only
  // async-signal-safe calls are allowed.
  std::vector<std::string> env = environment;
  // An inherited entry is dropped when an extra entry starts with the same "NAME=" prefix;
  // keyLength counts the '=' so that "TZ=UTC" replaces "TZ=..." but not "TZX=...". An inherited
  // entry with no '=' gets keyLength 0 and is always kept. The extra entries come first in env.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    const std::size_t keyLength = equals ? static_cast<std::size_t>(equals - *entry) + 1 : 0;
    bool replaced = false;
    for (const std::string& extra : environment) {
      replaced =
          replaced || (keyLength != 0 && extra.compare(0, keyLength, *entry, keyLength) == 0);
    }
    if (!replaced) env.emplace_back(*entry);
  }
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + test;
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};

  // O_CLOEXEC keeps both pipe ends out of the exec'd image. dup2 copies the write end onto fds 1
  // and 2 without that flag, so after exec only those two hold it, and the parent sees end of file
  // once the child is gone.
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    // The distinct exit codes 126 (chdir failed) and 127 (exec failed) show up in status and fail
    // passedOneTest.
    if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
    execve(exe.c_str(), argv, envp.data());
    _exit(127);
  }
  // The parent must drop its own write end, or read would never return 0.
  close(pipeFds[1]);

  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  // The time left is recomputed on every pass, so EINTR retries and empty polls never stretch the
  // limit. The loop ends at end of file, on a read error, or after SIGKILL at the deadline.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    pollfd readable{pipeFds[0], POLLIN, 0};
    const int ready = poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipeFds[0]);
  // Also reaps a child that was killed above.
  while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

bool ChildResult::passedOneTest() const {
  return !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         output.find("[  PASSED  ] 1 test.") != std::string::npos;
}

TempDirectory::TempDirectory() : owner_(::getpid()) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tesora-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = std::move(pattern);
}

TempDirectory::~TempDirectory() {
  if (owner_ != ::getpid()) return;
  std::error_code ignored;  // nothing to do about a failure here; scripts/test names what is left
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace testsupport
