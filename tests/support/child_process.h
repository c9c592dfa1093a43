#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct ChildResult {
  int status = 0;      // as waitpid reports it
  std::string output;  // standard output and error together
  bool timedOut = false;

  // Exited with status 0 after running exactly one test that passed (a filter that matches
  // nothing also exits with 0).
  bool passedOneTest() const;
};

// Runs one test of this test binary in a fresh process: `test` is its full name
// ("Suite.DISABLED_Case"; disabled tests run too). `environment` holds "NAME=value" entries
// that replace or add to this process's environment; the child starts in `directory` when it
// is not empty. A child still running after `limit` is killed.
ChildResult runTestInChild(const std::string& test, const std::vector<std::string>& environment,
                           const std::string& directory = {},
                           std::chrono::milliseconds limit = std::chrono::seconds(60));

// A fresh, empty directory under the system's temporary directory ($TMPDIR, else /tmp), named
// tesora-XXXXXX, removed with everything in it when the object goes: also when the test that
// made it fails. A child forked without exec shares the object, but only the process that made
// the directory removes it, so a child never takes a folder from under its parent.
class TempDirectory {
 public:
  TempDirectory();
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
  pid_t owner_;
};

}  // namespace testsupport
