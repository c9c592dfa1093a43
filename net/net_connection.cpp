/*
 * Runs one TCP or TLS connection on a strand: a read loop hands each received block to the
 * handler, and sends pass through a pair of buffers, where any thread appends to the pending one
 * under lock_ and the strand swaps it with the sending one and hands that to async_write.
 * queuedTotal_ and writtenTotal_ count bytes and let unbuffered senders sleep on written_ until
 * their mark is reached. Keep-alive and time-out timers re-arm themselves on the strand while the
 * connection is up. The expected order is setup (handler, timings, direct write), connect, start,
 * then the two checks. Every fault and the time-out end in handleConnectionError, which closes the
 * connection and tells the handler only once.
 */
#include "net/net_connection.h"

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <utility>

#include "net/big_endian.h"
#include "net/net_manager.h"
#include "net/ssl_socket.h"
#include "net/traffic_watch.h"
#include "utils/forced_unwind.h"
#include "utils/gklog.h"
#include "utils/system_error.h"
#include "utils/time_utils.h"

namespace net {
namespace {

using boost::system::error_code;

// Starting size of the pending buffer; growth doubles from here, so for any need up to
// kMaxPendingBytes the capacity stays within 64 MiB and fits int32_t.
constexpr int32_t kFirstCapacity = 65536;
// A pending buffer above this size may be halved when recent batches are small.
constexpr int32_t kShrinkAbove = 131072;
// Wrap point of keepAliveClock: 2^36 units of 10 us, about 687 000 seconds.
constexpr uint64_t kSequence36 = uint64_t{1} << 36;

// Milliseconds on the steady clock, which a change of the wall clock does not move.
int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A steady reading as seconds since 1970, for log lines.
int64_t wallSecondsOf(int64_t steady) {
  // Subtracts the elapsed steady time from the current wall time: a reading 5000 ms old gives now
  // minus 5 seconds.
  return static_cast<int64_t>(std::time(nullptr)) - (steadyMs() - steady) / 1000;
}

// Cancelling makes each pending wait on the timer complete with operation_aborted.
void cancelQuietly(boost::asio::steady_timer& timer) {
  try {
    timer.cancel();
  } catch (const std::exception&) {
    // Cancelling fails only when the reactor does; a close goes on regardless.
  }
}

// The keep-alive clock: 10 us units, 36 bits.
uint64_t keepAliveClock() {
  // Example: 12.345 seconds becomes 1234500 units, reduced modulo 2^36.
  return static_cast<uint64_t>(utils::nowSeconds() * 100000.0) % kSequence36;
}

}  // namespace

// Freed with free because resize allocates with realloc.
NetConnection::SendBuffer::~SendBuffer() { std::free(data); }

// realloc keeps the existing bytes when growing; with keep 0 the old block is freed first, so the
// call becomes a fresh allocation and nothing is copied. On failure the old data and capacity stay
// as they were, except in the keep 0 case.
bool NetConnection::SendBuffer::resize(int32_t newCapacity, int32_t keep) {
  if (keep == 0) {
    std::free(data);
    data = nullptr;
    capacity = 0;
  }
  void* grown = std::realloc(data, static_cast<std::size_t>(newCapacity));
  if (grown == nullptr) return false;
  data = static_cast<char*>(grown);
  capacity = newCapacity;
  return true;
}

// Exchanges only the pointers and capacities; no bytes move.
void NetConnection::SendBuffer::swap(SendBuffer& other) noexcept {
  std::swap(data, other.data);
  std::swap(capacity, other.capacity);
}

// sslSocket_ is non-null only when the socket is an SSLSocket, and that choice decides whether
// reads and writes go through the TLS stream or the raw socket. Both timers run their handlers on
// the strand.
NetConnection::NetConnection(const boost::shared_ptr<NetStrand>& strand,
                             const boost::shared_ptr<NetSocket>& socket)
    : socket_(socket),
      strand_(strand),
      recvBuffer_(kRecvBufferSize),
      keepAliveTimer_(*strand),
      timeoutTimer_(*strand),
      sslSocket_(boost::dynamic_pointer_cast<SSLSocket>(socket)) {}

NetConnection::~NetConnection() {
  // Nothing else holds the connection now, so the socket may be touched from this thread.
  if (socket_) {
    error_code ignored;
    socket_->shutdown(boost::asio::socket_base::shutdown_both, ignored);
    socket_->close(ignored);
  }
  cancelQuietly(keepAliveTimer_);
  cancelQuietly(timeoutTimer_);
}

// The first send sets the protocol from 0 to 1; a value already set is left as it is.
bool NetConnection::send(const std::vector<char>& data, int32_t length, bool buffered) {
  uint8_t unknown = 0;
  protocol_.compare_exchange_strong(unknown, 1, std::memory_order_acq_rel);
  if (!isConnected()) return false;
  if (data.empty() || length < 1) return true;
  if (static_cast<std::size_t>(length) > data.size()) return false;
  std::unique_lock<std::recursive_mutex> guard(lock_);
  // need counts the new bytes, those still queued, and 4 more. Example: 100 bytes with 900 queued
  // gives 1004, far below the 64 MiB cap.
  const int64_t need = int64_t{length} + pendingLength_ + 4;
  if (need > kMaxPendingBytes) {
    // The whole queue is dropped before the connection is failed on the strand.
    pendingLength_ = 0;
    postConnectionError(utils::SystemError::kOperationAborted);
    return false;
  }
  const int32_t direct = static_cast<int32_t>(writeDirect(data.data(), length));
  if (direct == length) {
    // Everything went out at once; the handler is told with lock_ released.
    guard.unlock();
    onDataSent(length);
    return true;
  }
  if (direct > 0) onDataSent(direct);
  // Only the part the socket did not take is queued, behind anything already queued, so the byte
  // order on the wire is kept.
  if (!enqueue(data.data() + direct, length - direct, need)) return false;
  // A write of its own from this thread could cut into a batch on the wire and would touch the
  // socket beside the strand: the bytes wait their turn, and the caller waits for them. The
  // network thread, which does the writing, cannot wait.
  if (buffered || strand_->get_inner_executor().running_in_this_thread()) return true;
  // The mark is the total queued after this send, so the wait also covers bytes queued earlier by
  // others.
  return waitWritten(guard, queuedTotal_);
}

std::size_t NetConnection::writeDirect(const char* bytes, int32_t length) {
  // Nothing queued or in flight: these bytes are next on the wire and may go out from here,
  // which spares waking the network thread. On that thread they are queued instead, so that the
  // answers to one received block leave in one write. connected_ turns false only under lock_,
  // before the socket is closed.
  if (!directWrite_ || flushScheduled_ || sslSocket_ || !isConnected() ||
      strand_->get_inner_executor().running_in_this_thread() || !wantsDirectWrite()) {
    return 0;
  }
  const std::size_t direct = writeNow(bytes, static_cast<std::size_t>(length));
  // Both totals advance together, so the mark of a later unbuffered sender stays comparable with
  // writtenTotal_.
  queuedTotal_ += static_cast<int64_t>(direct);
  writtenTotal_ += static_cast<int64_t>(direct);
  return direct;
}

bool NetConnection::enqueue(const char* bytes, int32_t length, int64_t need) {
  if (pending_.capacity < need) {
    int64_t capacity = kFirstCapacity;
    while (capacity < need) capacity *= 2;
    // Keeping pendingLength_ bytes preserves the queued data; with nothing queued the old block is
    // freed instead of copied.
    if (!pending_.resize(static_cast<int32_t>(capacity), pendingLength_)) {
      postConnectionError(utils::SystemError::kNetworkDown);
      return false;
    }
  }
  std::memcpy(pending_.data + pendingLength_, bytes, static_cast<std::size_t>(length));
  pendingLength_ += length;
  queuedTotal_ += length;
  // Only one flush is posted at a time; flushSend clears the flag once the queue is empty, and
  // later enqueues then post again.
  if (!flushScheduled_) {
    flushScheduled_ = true;
    boost::asio::post(*strand_, [self = shared_from_this()] { self->flushSend(); });
  }
  return true;
}

bool NetConnection::waitWritten(std::unique_lock<std::recursive_mutex>& guard, int64_t mark) {
  written_.wait(guard, [&] { return writtenTotal_ >= mark || !isConnected(); });
  return writtenTotal_ >= mark;
}

std::size_t NetConnection::writeNow(const char* bytes, std::size_t length) {
  if (!socket_) return 0;
  // The descriptor is closed only under lock_ (closeSocket), which the caller holds.
  const int fd = socket_->lowestLayer().native_handle();
  if (fd < 0) return 0;
  for (;;) {
    // MSG_DONTWAIT keeps the call from blocking and MSG_NOSIGNAL keeps a closed peer from raising
    // SIGPIPE.
    const ssize_t sent = ::send(fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    // An interrupted call is retried; EAGAIN and real errors both return 0, leaving the bytes to
    // the queue.
    if (errno != EINTR) return 0;
  }
}

void NetConnection::flushSend() {
  if (!isConnected()) return;
  try {
    boost::asio::const_buffer batch;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      // The last batch is fully written, so the pending bytes can become the next batch.
      if (sentOffset_ == sendingLength_) {
        sentOffset_ = 0;
        sendingLength_ = 0;
        if (pendingLength_ == 0) {
          flushScheduled_ = false;
          return;
        }
        // The buffers trade places; the emptied old batch buffer becomes the new pending buffer.
        pending_.swap(sending_);
        sendingLength_ = pendingLength_;
        pendingLength_ = 0;
        // A moving average weighting each batch by 0.02. Example: average 1000 and a batch of
        // 51000 give 1020 + 980 = 2000.
        averageBatch_ = averageBatch_ <= 0
                            ? sendingLength_
                            : static_cast<int32_t>(sendingLength_ * 0.02 + averageBatch_ * 0.98);
        // A burst must not pin its buffer for the connection's lifetime.
        if (pending_.capacity > kShrinkAbove && averageBatch_ < pending_.capacity / 4) {
          // Example: capacity 262144 with average 2000 halves to 131072. Keep is 0 because the
          // pending buffer is empty after the swap.
          pending_.resize(pending_.capacity / 2, 0);
        }
      }
      batch = boost::asio::buffer(sending_.data + sentOffset_,
                                  static_cast<std::size_t>(sendingLength_ - sentOffset_));
    }
    // The write starts outside lock_: its first attempt is a system call, and senders queuing
    // meanwhile would sleep on the lock. The batch stays put: only this strand swaps or frees
    // the sending buffer, and flushScheduled_ keeps direct writes off the socket until it is out.
    auto done = [self = shared_from_this()](const error_code& error, std::size_t written) {
      // The callback holds a shared pointer, so the connection outlives the write.
      self->handleSendComplete(error, written);
    };
    if (sslSocket_) {
      boost::asio::async_write(sslSocket_->stream(), batch, std::move(done));
    } else {
      boost::asio::async_write(socket_->lowestLayer(), batch, std::move(done));
    }
  } catch (const std::exception&) {
    postConnectionError(utils::SystemError::kNetworkDown);
  }
}

void NetConnection::handleSendComplete(const error_code& error, std::size_t written) {
  if (error) {
    handleConnectionError(error);
    return;
  }
  try {
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      // close reset the offsets and lengths, so written must not be added to them.
      if (!isConnected()) return;  // close dropped the batch
      sentOffset_ += static_cast<int32_t>(written);
      writtenTotal_ += static_cast<int64_t>(written);
    }
    onDataSent(static_cast<int32_t>(written));
    // Wakes unbuffered senders; each checks its own mark against writtenTotal_.
    written_.notify_all();
    // Starts the next batch, or clears flushScheduled_ when nothing is pending.
    flushSend();
  } catch (const std::exception& e) {
    GKLOG_ERROR("net::NetConnection::handleSendComplete", "%1%", e.what());
  }
}

void NetConnection::startRead() {
  if (!isConnected()) return;
  try {
    auto done = [self = shared_from_this()](const error_code& error, std::size_t count) {
      self->handleRecvData(error, count);
    };
    // Each read takes at most kRecvBufferSize bytes into the same buffer, which the handler must
    // use before the next read.
    const auto target = boost::asio::buffer(recvBuffer_);
    if (sslSocket_) {
      sslSocket_->stream().async_read_some(target, std::move(done));
    } else {
      socket_->lowestLayer().async_read_some(target, std::move(done));
    }
  } catch (const std::exception&) {
    postConnectionError(utils::SystemError::kNetworkDown);
  }
}

void NetConnection::handleRecvData(const error_code& error, std::size_t count) {
  if (error) {
    handleConnectionError(error);
    return;
  }
  // Any completed read, even an empty one, counts as traffic for the time-out check.
  lastRecvTime_.store(steadyMs(), std::memory_order_relaxed);
  if (count > 0) {
    try {
      onDataReceived(recvBuffer_, static_cast<int32_t>(count));
    } catch (const std::exception& e) {
      GKLOG_ERROR("net::NetConnection::handleRecvData", "%1%", e.what());
    } catch (...) {
      utils::rethrowForcedUnwind();
      GKLOG_ERROR("net::NetConnection::handleRecvData", "unknown error");
    }
  }
  // The loop continues after a handler exception; only a read error ends it.
  startRead();
}

void NetConnection::postConnectionError(const error_code& error) {
  // Always goes through the strand, so it can be called from any thread and while holding lock_.
  boost::asio::post(*strand_,
                    [self = shared_from_this(), error] { self->handleConnectionError(error); });
}

void NetConnection::failConnection(const error_code& error) {
  if (strand_->running_in_this_thread()) {
    handleConnectionError(error);
  } else {
    postConnectionError(error);
  }
}

void NetConnection::handleConnectionError(error_code error) {
  // Errors are mapped to the code set used by the log and the handler.
  error = utils::mapSystemError(error);
  GKLOG_DEBUG("net::NetConnection::handleConnectionError",
              "net work error, error code: %1%, error msg: %2%, remote addr: %3%, local addr: "
              "%4%, now: %5%, last receive: %6%, last send: %7%, interval: %8%",
              error.value(), error.message(), getRemoteAddress(), getLocalAddress(),
              std::time(nullptr), wallSecondsOf(lastRecvTime_.load()),
              wallSecondsOf(lastSendTime_.load()), timeoutSecond());
  // Guarantees one close, onError and removal even when a read, a write and a timer all fail.
  if (!isConnected()) return;  // an operation aborted by close ends here
  close(false);
  onError(error);
  if (auto owner = handler()) owner->removeConnection(shared_from_this());
}

void NetConnection::close(bool /*clearAll*/) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Cleared under lock_ so a direct writer that checked isConnected under the same lock never
    // writes after this point.
    connected_.store(false, std::memory_order_release);
    pendingLength_ = 0;
    sendingLength_ = 0;
    sentOffset_ = 0;
    flushScheduled_ = false;
  }
  written_.notify_all();  // unbuffered senders stop waiting
  // epoll does not tolerate a close racing an operation that is starting on the strand.
  if (strand_->running_in_this_thread()) {
    // On the strand the socket closes at once; from elsewhere the close is posted so it runs on
    // the strand.
    closeSocket();
  } else {
    boost::asio::post(*strand_, [self = shared_from_this()] { self->closeSocket(); });
  }
}

void NetConnection::closeSocket() {
  error_code ignored;
  // Under lock_: a direct write may be using the descriptor on another thread.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (socket_) {
    socket_->shutdown(boost::asio::socket_base::shutdown_both, ignored);
    socket_->close(ignored);
  }
  // Cancelling ends the keep-alive and time-out loops through their error branches.
  cancelQuietly(keepAliveTimer_);
  cancelQuietly(timeoutTimer_);
}

void NetConnection::postClose() {
  // close(true) runs on the strand; the base ignores the flag.
  boost::asio::post(*strand_, [self = shared_from_this()] { self->close(true); });
}

void NetConnection::start() {
  const int64_t now = steadyMs();
  // Without these stamps the checks would measure from 0, and the first time-out check would fail
  // the connection at once.
  lastSendTime_.store(now, std::memory_order_relaxed);
  lastRecvTime_.store(now, std::memory_order_relaxed);
  lastKeepAliveTime_ = now;
  connected_.store(true, std::memory_order_release);
  // Falls back to the process-wide watch only when none was set.
  if (!trafficWatch_) trafficWatch_ = processTrafficWatch();
  onConnected();
  boost::asio::post(*strand_, [self = shared_from_this()] { self->startRead(); });
}

void NetConnection::onConnected() {
  if (socket_) {
    error_code error;
    auto& socket = socket_->lowestLayer();
    // TCP_NODELAY sends small packages at once instead of holding them back to combine them.
    if (socket.is_open()) socket.set_option(boost::asio::ip::tcp::no_delay(true), error);
    const auto local = socket.local_endpoint(error);
    if (!error) {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      // Stored as address, colon, port; left empty when the local endpoint cannot be read.
      localAddress_ = local.address().to_string() + ":" + std::to_string(local.port());
    }
  }
  if (auto owner = handler()) owner->onConnected(shared_from_this());
}

void NetConnection::onError(const error_code& error) {
  if (auto owner = handler()) owner->onError(error, shared_from_this());
}

void NetConnection::onDataReceived(const std::vector<char>& buffer, int32_t count) {
  if (auto owner = handler()) owner->onDataReceived(buffer, count, shared_from_this());
}

void NetConnection::onDataSent(int32_t length) {
  stampSendTime();
  if (auto owner = handler()) owner->onDataSent(length, shared_from_this());
}

void NetConnection::stampSendTime() { lastSendTime_.store(steadyMs(), std::memory_order_relaxed); }

void NetConnection::asyncConnect(const ProxyConfig& proxy, const std::string& host, uint16_t port,
                                 NetSocket::ConnectHandler completion) {
  if (!socket_) {
    onError(utils::SystemError::kOperationAborted);
    return;
  }
  socket_->asyncConnect(proxy, host, port, std::move(completion));
}

void NetConnection::connect(const ProxyConfig& proxy, const std::string& host, uint16_t port,
                            error_code& error) {
  if (!socket_) {
    error = utils::SystemError::kOperationAborted;
    return;
  }
  socket_->connect(proxy, host, port, error);
}

void NetConnection::setHandler(const boost::weak_ptr<NetManager>& handler) { handler_ = handler; }

void NetConnection::startKeepAlive() {
  boost::asio::post(*strand_, [self = shared_from_this()] { self->doSendKeepAlive({}); });
}

void NetConnection::startTimeoutCheck() {
  boost::asio::post(*strand_, [self = shared_from_this()] { self->doTimeoutCheck({}); });
}

void NetConnection::doSendKeepAlive(const error_code& error) {
  if (error) {
    const error_code mapped = utils::mapSystemError(error);
    // A cancelled timer is how every close ends the keep-alive: normal, not worth a warning.
    const int level =
        mapped == utils::SystemError::kOperationAborted ? utils::kLogDebug : utils::kLogWarn;
    GKLOG_AT(level, this, "net::NetConnection::doSendKeepAlive",
             "send keep alive error, remote addr: %1%, error code: %2%, error msg: %3%",
             getRemoteAddress(), mapped.value(), mapped.message());
    return;
  }
  // A tick queued before close would otherwise keep a closed connection alive for good.
  if (!isConnected()) return;
  const int64_t now = steadyMs();
  // Example with the defaults: nothing sent for 3500 ms is above 3000, so a keep-alive goes out. A
  // tick arriving more than 30000 ms after the last one also sends one.
  if (now - lastSendTime_.load(std::memory_order_relaxed) > timings_.keepAliveIdle.count() ||
      now - lastKeepAliveTime_ > timings_.keepAliveForceGap.count()) {
    sendKeepAlive();
  }
  // Stamped on every tick, sent or not, so the forced gap triggers only when ticks themselves were
  // delayed.
  lastKeepAliveTime_ = now;
  keepAliveTimer_.expires_after(timings_.keepAliveTick);
  keepAliveTimer_.async_wait(
      [self = shared_from_this()](const error_code& e) { self->doSendKeepAlive(e); });
}

void NetConnection::sendKeepAlive() {
  // The sequence is the send time on the 36-bit clock; the body word is the wall time in seconds,
  // truncated to 32 bits.
  sendWordPackage(NetPackageType::KeepAlive, keepAliveClock(),
                  static_cast<uint32_t>(std::time(nullptr)));
}

void NetConnection::sendWordPackage(NetPackageType type, uint64_t sequence, uint32_t word) {
  std::vector<char> package(kPackageHeaderSize + 4);
  writeU32BE(package.data() + kPackageHeaderSize, word);
  NetPackageHeader header(static_cast<uint16_t>(type), sequence, kPackageStored, 0,
                          protocol() == 2);
  // The length covers the header and the 4-byte body.
  header.length = static_cast<uint32_t>(package.size());
  header.encode(package, 0);
  // Buffered, so the strand never waits on its own writes.
  send(package, static_cast<int32_t>(package.size()), true);
}

void NetConnection::doTimeoutCheck(const error_code& error) {
  // A cancelled timer or a closed connection ends the loop without a log.
  if (error || !isConnected()) return;
  const int64_t now = steadyMs();
  const int64_t lastRecv = lastRecvTime_.load(std::memory_order_relaxed);
  // Example with the defaults: 59000 ms since the last receive re-arms the timer; 3000 ms later
  // 62000 ms have passed and the connection times out.
  if (now - lastRecv < timings_.timeout.count()) {
    timeoutTimer_.expires_after(timings_.timeoutTick);
    timeoutTimer_.async_wait(
        [self = shared_from_this()](const error_code& e) { self->doTimeoutCheck(e); });
    return;
  }
  GKLOG_WARN("net::NetConnection::doTimeoutCheck",
             "net work error, time out, local addr: %1%, remote addr: %2%, now: %3%, last "
             "receive: %4%, last send: %5%, interval: %6%,, last keepalive: %7%",
             getLocalAddress(), getRemoteAddress(), std::time(nullptr), wallSecondsOf(lastRecv),
             wallSecondsOf(lastSendTime_.load()), timeoutSecond(),
             wallSecondsOf(lastKeepAliveTime_));
  handleConnectionError(utils::SystemError::kTimedOut);
}

double keepAliveDelaySeconds(uint64_t now, uint64_t sequence) {
  // Example: sequence 2^36 - 100 and now 300 give 400 units, that is 4 ms of round trip, so 0.002
  // seconds.
  if (now < sequence) now += kSequence36;
  return static_cast<double>(now - sequence) / 100000.0 * 0.5;
}

void NetConnection::onKeepAliveAnswer(uint64_t sequence) {
  // Answers are ignored unless delay measuring is on.
  if (!measureDelay_.load(std::memory_order_relaxed)) return;
  const double delay = keepAliveDelaySeconds(keepAliveClock(), sequence);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  delay_ = delay;
}

double NetConnection::getDelay() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return delay_;
}

std::string NetConnection::getLocalAddress() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return localAddress_;
}

std::string NetConnection::getRemoteAddress() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Built under lock_ so host and port come from the same setRemote.
  return remoteHost_ + ":" + std::to_string(remotePort_);
}

std::string NetConnection::remoteHost() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return remoteHost_;
}

uint16_t NetConnection::remotePort() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return remotePort_;
}

void NetConnection::setRemote(const std::string& host, uint16_t port) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  remoteHost_ = host;
  remotePort_ = port;
}

void NetConnection::setTimeoutSecond(int32_t seconds) {
  // Whole seconds are stored in milliseconds; timeoutSecond converts them back.
  timings_.timeout = std::chrono::seconds(seconds);
}

void NetConnection::setKeepAliveCheckSecond(int32_t seconds) {
  timings_.keepAliveIdle = std::chrono::seconds(seconds);
}

int32_t NetConnection::timeoutSecond() const {
  return static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(timings_.timeout).count());
}

int32_t NetConnection::pendingCapacity() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return pending_.capacity;
}

}  // namespace net
