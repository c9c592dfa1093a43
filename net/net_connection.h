#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/net_package.h"
#include "net/net_socket.h"
#include "net/proxy_connect.h"

namespace net {

class CTrafficWatch;
class NetManager;
class SSLSocket;

// Periods of the two checks. The owner sets them before start; tests shorten them.
struct ConnectionTimings {
  std::chrono::milliseconds timeout{60000};            // nothing received this long: 10060
  std::chrono::milliseconds keepAliveIdle{3000};       // nothing sent this long: a keep-alive
  std::chrono::milliseconds keepAliveTick{1000};       // keep-alive check period
  std::chrono::milliseconds timeoutTick{3000};         // receive time-out check period
  std::chrono::milliseconds keepAliveForceGap{30000};  // a tick this late sends one regardless
};

// Half the round trip, in seconds, of a keep-alive sent at sequence and answered at now, both on
// the 36-bit clock of 10 us units; a now below the sequence means the clock wrapped in between.
double keepAliveDelaySeconds(uint64_t now, uint64_t sequence);

// One TCP or TLS connection: the receive loop, a double-buffered send queue capped at 64 MiB,
// keep-alives on an idle line and a receive time-out. Every asynchronous step, the socket's
// shutdown and close among them, runs on the strand. Events go to the owning NetManager, held
// weakly. Always held by a shared pointer; each pending handler holds one.
//
// The RPC layer derives from it and replaces onConnected .. close.
class NetConnection : public boost::enable_shared_from_this<NetConnection> {
 public:
  // Largest queue: length + queued + 4 above it drops the queue and fails the connection (995).
  static constexpr int64_t kMaxPendingBytes = 64 << 20;
  static constexpr std::size_t kRecvBufferSize = 65536;

  NetConnection(const boost::shared_ptr<NetStrand>& strand,
                const boost::shared_ptr<NetSocket>& socket);
  virtual ~NetConnection();
  NetConnection(const NetConnection&) = delete;
  NetConnection& operator=(const NetConnection&) = delete;

  // Callable from any thread. Queues the first length bytes; false before start, after close,
  // beyond the cap or for a length past the vector's end. Buffered returns at once; unbuffered
  // waits until the bytes are written (true) or the connection closed (false), except on the
  // network thread. An empty vector or a length below 1 sends nothing and is true. The first send
  // moves the protocol from 0 to 1.
  virtual bool send(const std::vector<char>& data, int32_t length, bool buffered);
  // Sets TCP_NODELAY and the local address, then tells the handler.
  virtual void onConnected();
  virtual void onError(const boost::system::error_code& error);
  // The first count bytes of buffer are new; the base hands them to the handler.
  virtual void onDataReceived(const std::vector<char>& buffer, int32_t count);
  virtual void onDataSent(int32_t length);
  // Stops everything on the calling thread; the socket is shut down and closed on the strand.
  // The base ignores the flag. Queued bytes are dropped; a closed connection never reopens.
  virtual void close(bool clearAll);

  // After a successful connect: connected, both clocks stamped, onConnected, first read.
  void start();
  void postClose();

  // Through the socket; without one, asyncConnect reports 995 through onError and connect
  // sets it.
  void asyncConnect(const ProxyConfig& proxy, const std::string& host, uint16_t port,
                    NetSocket::ConnectHandler completion);
  void connect(const ProxyConfig& proxy, const std::string& host, uint16_t port,
               boost::system::error_code& error);

  void setHandler(const boost::weak_ptr<NetManager>& handler);
  // Both checks run on the strand; their first tick runs at once and sends nothing.
  void startKeepAlive();
  void startTimeoutCheck();

  // Set before start. A send from another thread than the network thread, on an idle plain-TCP
  // line (nothing queued or being written) that wantsDirectWrite, is then written at once from
  // the calling thread with one non-blocking system call instead of waking the network thread;
  // what the socket does not take at once is queued as usual. Bytes still leave in queue order,
  // and a write error still reaches the strand through the queue.
  void setDirectWrite(bool on) { directWrite_ = on; }

  void setMeasureDelay(bool on) { measureDelay_.store(on, std::memory_order_relaxed); }
  // sequence: the 36-bit send time of an answered keep-alive, in 10 us units.
  void onKeepAliveAnswer(uint64_t sequence);
  double getDelay() const;  // half the last round trip, seconds

  bool isConnected() const { return connected_.load(std::memory_order_acquire); }
  std::string getLocalAddress() const;   // "ip:port"
  std::string getRemoteAddress() const;  // remoteHost ":" remotePort
  std::string remoteHost() const;
  uint16_t remotePort() const;
  void setRemote(const std::string& host, uint16_t port);

  // Set by the owner before start.
  void setTimeoutSecond(int32_t seconds);
  void setKeepAliveCheckSecond(int32_t seconds);
  int32_t timeoutSecond() const;
  void setTimings(const ConnectionTimings& timings) { timings_ = timings; }
  const ConnectionTimings& timings() const { return timings_; }
  void setTrafficWatch(const boost::shared_ptr<CTrafficWatch>& watch) { trafficWatch_ = watch; }
  const boost::shared_ptr<CTrafficWatch>& trafficWatch() const { return trafficWatch_; }

  // 0 until known, then 1 or 2 (packages carry a CRC trailer).
  uint8_t protocol() const { return protocol_.load(std::memory_order_acquire); }
  void setProtocol(uint8_t protocol) { protocol_.store(protocol, std::memory_order_release); }
  // 0, or the sticky compression code 2 or 4 a received package asked for.
  uint8_t sendCompression() const { return sendCompression_.load(std::memory_order_acquire); }
  void setSendCompression(uint8_t code) { sendCompression_.store(code, std::memory_order_release); }

  // The receive path's reassembly buffer; touched on the strand only.
  NetPackageBuffer& packageBuffer() { return packageBuffer_; }
  const boost::shared_ptr<NetStrand>& strand() const { return strand_; }
  const boost::shared_ptr<NetSocket>& socket() const { return socket_; }
  int32_t pendingCapacity() const;

 protected:
  // The handler, when it is still alive.
  boost::shared_ptr<NetManager> handler() const { return handler_.lock(); }
  void stampSendTime();
  // Queues a stored package whose body is one big-endian word: the keep-alive and its answer.
  void sendWordPackage(NetPackageType type, uint64_t sequence, uint32_t word);
  // The one way a fault ends a started connection: closes it, tells the handler (onError) and
  // leaves the handler's set, on the strand (at once when already there).
  void failConnection(const boost::system::error_code& error);
  // Asked under lock_ before a direct write; false queues the bytes for the network thread.
  virtual bool wantsDirectWrite() const { return true; }

 private:
  struct SendBuffer {
    SendBuffer() = default;
    SendBuffer(const SendBuffer&) = delete;
    SendBuffer& operator=(const SendBuffer&) = delete;
    ~SendBuffer();
    bool resize(int32_t capacity, int32_t keep);  // false when memory runs out
    void swap(SendBuffer& other) noexcept;

    char* data = nullptr;
    int32_t capacity = 0;
  };

  // The three parts of send, each under lock_. writeDirect: what an idle line took at once from
  // the calling thread (0 when the line is not idle, or direct writes are off); enqueue: appends
  // to the pending buffer, growing it to hold need bytes, and schedules the flush (false, and
  // 10050 posted, when memory runs out); waitWritten: an unbuffered sender's wait for the bytes
  // up to mark to be written, or the close.
  std::size_t writeDirect(const char* bytes, int32_t length);
  bool enqueue(const char* bytes, int32_t length, int64_t need);
  bool waitWritten(std::unique_lock<std::recursive_mutex>& guard, int64_t mark);
  // The bytes the socket took at once without blocking; 0 when it took none or the write failed
  // (the queued retry then reports the error).
  std::size_t writeNow(const char* bytes, std::size_t length);
  void flushSend();
  void handleSendComplete(const boost::system::error_code& error, std::size_t written);
  void startRead();
  void handleRecvData(const boost::system::error_code& error, std::size_t count);
  void postConnectionError(const boost::system::error_code& error);
  void handleConnectionError(boost::system::error_code error);
  void closeSocket();
  void doSendKeepAlive(const boost::system::error_code& error);
  void doTimeoutCheck(const boost::system::error_code& error);
  void sendKeepAlive();

  std::atomic<uint8_t> sendCompression_{0};
  boost::weak_ptr<NetManager> handler_;
  boost::shared_ptr<NetSocket> socket_;
  std::string remoteHost_;
  uint16_t remotePort_ = 0;
  boost::shared_ptr<NetStrand> strand_;
  mutable std::recursive_mutex lock_;
  std::atomic<bool> connected_{false};
  NetPackageBuffer packageBuffer_;
  std::vector<char> recvBuffer_;
  SendBuffer pending_;
  int32_t pendingLength_ = 0;
  SendBuffer sending_;
  int32_t sendingLength_ = 0;
  int32_t sentOffset_ = 0;
  bool flushScheduled_ = false;
  bool directWrite_ = false;
  int64_t queuedTotal_ = 0;   // bytes ever queued, for unbuffered senders
  int64_t writtenTotal_ = 0;  // bytes ever written
  std::condition_variable_any written_;
  int32_t averageBatch_ = 0;
  // Steady-clock milliseconds, so a step of the wall clock never fires or hides a check.
  std::atomic<int64_t> lastSendTime_{0};
  std::atomic<int64_t> lastRecvTime_{0};
  int64_t lastKeepAliveTime_ = 0;
  boost::asio::steady_timer keepAliveTimer_;
  boost::asio::steady_timer timeoutTimer_;
  ConnectionTimings timings_;
  boost::shared_ptr<CTrafficWatch> trafficWatch_;
  std::atomic<bool> measureDelay_{false};
  double delay_ = 0;
  std::string localAddress_;
  std::atomic<uint8_t> protocol_{0};
  boost::shared_ptr<SSLSocket> sslSocket_;
};

}  // namespace net
