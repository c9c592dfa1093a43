#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A real peer program (a proxy, our own peer) started by a test on 127.0.0.1 and stopped when
// this goes, also when the test fails. Its standard output and error go to logPath. With
// pipeInput its standard input is a pipe held open until closeInput, so a program that serves
// until its input ends runs however the test itself was started.
class NetPeerProcess {
 public:
  NetPeerProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::string& logPath, bool pipeInput = false);
  // SIGTERM, then SIGKILL if it has not ended within a second.
  ~NetPeerProcess();
  NetPeerProcess(const NetPeerProcess&) = delete;
  NetPeerProcess& operator=(const NetPeerProcess&) = delete;

  // True once a TCP connect to 127.0.0.1:port succeeds; false when the program ended or the
  // time is up.
  bool waitListening(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool running();
  std::string log() const;
  // The first line the program wrote, once it is whole; nullopt when the program ended or the
  // time is up.
  std::optional<std::string> waitFirstLine(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Ends the program's input (a no-op without pipeInput).
  void closeInput();
  // Writes to the program's input; false without pipeInput or when the program is gone.
  bool writeInput(const std::string& text);
  // The status waitpid reports once the program has ended, or nullopt after the timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);

 private:
  bool reap(int options);

  pid_t pid_ = -1;
  int input_ = -1;  // our end of the program's standard input
  std::optional<int> exitStatus_;
  std::string logPath_;
};

// The program's path on PATH or in the system directories (/usr/sbin, /sbin); empty if absent.
std::string findProgram(const std::string& name);

// A port on 127.0.0.1 that was free a moment ago.
uint16_t freeLoopbackPort();

// True when something accepts TCP connections on 127.0.0.1:port.
bool isListening(uint16_t port);

}  // namespace testsupport
