#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/net_connection.h"
#include "net/net_manager.h"
#include "net/net_package.h"

namespace testsupport {

// An I/O service run by one thread until this goes.
class NetIoThread {
 public:
  NetIoThread();
  ~NetIoThread();
  boost::asio::io_context& io() { return io_; }
  // Ends the thread after its current handler; handlers not yet run never run.
  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Records what its connections report; tests wait for the records they expect.
class NetRecordingManager : public net::NetManager {
 public:
  struct Package {
    net::NetPackageHeader header;
    std::string body;
  };

  // With parsePackages the received bytes go through the manager's package path as well.
  explicit NetRecordingManager(bool parsePackages = false) : parsePackages_(parsePackages) {}

  void onConnected(const ConnectionPtr& connection) override;
  void onError(const boost::system::error_code& error, const ConnectionPtr& connection) override;
  void onDataReceived(const std::vector<char>& buffer, int32_t count,
                      const ConnectionPtr& connection) override;
  void onPackage(const net::NetPackageHeader& header, const char* body, uint32_t length,
                 const ConnectionPtr& connection) override;
  void onDataSent(int32_t length, const ConnectionPtr& connection) override;
  ConnectionPtr createConnection() override { return nullptr; }
  bool connect(bool) override { return false; }
  bool close() override { return false; }

  // True once the condition holds (checked under the record lock), false after the timeout.
  bool waitFor(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool waitForBytes(std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // These take the record lock: call them outside waitFor's condition.
  std::string received() const;
  std::vector<Package> packages() const;
  std::vector<boost::system::error_code> errors() const;
  int connectedCount() const;
  int64_t sentBytes() const;

  // For conditions of waitFor, which already hold the lock.
  std::size_t receivedSizeLocked() const { return received_.size(); }
  std::size_t packageCountLocked() const { return packages_.size(); }
  const std::vector<Package>& packagesLocked() const { return packages_; }
  std::size_t errorCountLocked() const { return errors_.size(); }
  int64_t sentBytesLocked() const { return sent_; }

 private:
  void changed();

  const bool parsePackages_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string received_;
  std::vector<Package> packages_;
  std::vector<boost::system::error_code> errors_;
  int connected_ = 0;
  int64_t sent_ = 0;
};

// A client connection and the server-side connection it reached over loopback, each reporting
// to its own recorder, plain or TLS (certificates of NetTestCertificates, peer verified).
struct NetConnectionPair {
  boost::shared_ptr<NetRecordingManager> clientEvents;
  boost::shared_ptr<NetRecordingManager> serverEvents;
  boost::shared_ptr<net::NetConnection> client;
  boost::shared_ptr<net::NetConnection> server;
};

struct NetPairOptions {
  bool tls = false;
  bool parsePackages = false;
  bool start = true;  // otherwise the test starts both ends
};

// Connects on the calling thread; the service need not be running. Throws on failure.
NetConnectionPair makeConnectionPair(boost::asio::io_context& io, NetPairOptions options = {});

}  // namespace testsupport
