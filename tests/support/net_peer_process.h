#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A real peer program (a proxy) started by a test on 127.0.0.1 and stopped when this goes,
// also when the test fails. Its standard output and error go to logPath.
class NetPeerProcess {
 public:
  NetPeerProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::string& logPath);
  // SIGTERM, then SIGKILL if it has not ended within a second.
  ~NetPeerProcess();
  NetPeerProcess(const NetPeerProcess&) = delete;
  NetPeerProcess& operator=(const NetPeerProcess&) = delete;

  // True once a TCP connect to 127.0.0.1:port succeeds; false when the program ended or the
  // time is up.
  bool waitListening(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool running();
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::string logPath_;
};

// The program's path on PATH or in the system directories (/usr/sbin, /sbin); empty if absent.
std::string findProgram(const std::string& name);

// A port on 127.0.0.1 that was free a moment ago.
uint16_t freeLoopbackPort();

// True when something accepts TCP connections on 127.0.0.1:port.
bool isListening(uint16_t port);

}  // namespace testsupport
