#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>

namespace testsupport {

// Runs `body` in a forked child whose exit status is what `body` returns (100 when it raised).
// Fork before the test starts threads of its own.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<int()>& body);
  // Kills and reaps a child that is still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The child's exit status; −(signal) when a signal ended it; −1000 when it outlived `limit`
  // and was killed.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
};

// Zero-filled memory shared with children forked after it is made.
class SharedPage {
 public:
  explicit SharedPage(std::size_t size = 4096);
  ~SharedPage();
  SharedPage(const SharedPage&) = delete;
  SharedPage& operator=(const SharedPage&) = delete;

  template <typename T>
  T* as() const {
    return static_cast<T*>(data_);
  }

 private:
  void* data_;
  std::size_t size_;
};

}  // namespace testsupport
