#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// One accepted connection of a scripted peer: blocking calls on a plain socket, each read
// bounded by a deadline and by the peer's stop.
class NetPeerConnection {
 public:
  NetPeerConnection(int fd, const std::atomic<bool>& stop);
  ~NetPeerConnection();
  NetPeerConnection(const NetPeerConnection&) = delete;
  NetPeerConnection& operator=(const NetPeerConnection&) = delete;

  // Exactly n bytes, or fewer when the other side closes or the time is up.
  std::string read(std::size_t n, std::chrono::milliseconds timeout = 5s);
  // Up to and including `end`, or what came before a close or the time limit.
  std::string readUntil(std::string_view end, std::chrono::milliseconds timeout = 5s);
  // Whatever arrives within the time, until a close.
  std::string readFor(std::chrono::milliseconds timeout);
  // What one receive gives as soon as anything arrives; empty with *closed set after a close.
  std::string readSome(std::chrono::milliseconds timeout, bool* closed);
  void write(std::string_view bytes);
  // One send per byte, so the other side sees every split point.
  void writeByteByByte(std::string_view bytes, std::chrono::milliseconds pause = 1ms);
  // Holds the connection open, saying nothing, until the other side closes or the time is up.
  // True when it closed.
  bool waitForClose(std::chrono::milliseconds timeout = 5s);
  void close();
  // The peer is being destroyed: scripts end.
  bool stopping() const { return stop_.load(); }

 private:
  // False when nothing became readable in time.
  bool waitReadable(std::chrono::steady_clock::time_point deadline);

  int fd_;
  const std::atomic<bool>& stop_;
};

// A TCP peer on 127.0.0.1 that runs a script for every connection it accepts, each on a thread
// of its own: proxies that split, stall, refuse or talk garbage, and echo targets.
class NetScriptedPeer {
 public:
  using Script = std::function<void(NetPeerConnection&)>;

  explicit NetScriptedPeer(Script script);
  // Stops accepting, ends waiting scripts and joins every thread.
  ~NetScriptedPeer();
  NetScriptedPeer(const NetScriptedPeer&) = delete;
  NetScriptedPeer& operator=(const NetScriptedPeer&) = delete;

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // What the scripts recorded with note(), in order.
  std::vector<std::string> notes() const;
  void note(std::string text);

  // Echoes every byte until the other side closes.
  static Script echo();

 private:
  void acceptLoop();

  Script script_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> notes_;
  std::vector<std::thread> sessions_;
  std::thread acceptor_;
};

}  // namespace testsupport
