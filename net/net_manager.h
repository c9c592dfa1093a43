#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "net/net_package.h"

namespace net {

class NetConnection;

// Owner of connections: receives their events (on each connection's strand) and keeps the set of
// those started and not yet removed. Plain connections' bytes become packages here.
class NetManager {
 public:
  using ConnectionPtr = boost::shared_ptr<NetConnection>;

  NetManager() = default;
  NetManager(const NetManager&) = delete;
  NetManager& operator=(const NetManager&) = delete;
  // Closes every connection still in the set (each close is posted to its strand).
  virtual ~NetManager();

  virtual void onConnected(const ConnectionPtr& connection) = 0;
  // connection may be empty (no connection could be made).
  virtual void onError(const boost::system::error_code& error, const ConnectionPtr& connection) = 0;
  // Appends the first count bytes to the connection's package buffer and hands each whole
  // package to onPackage.
  virtual void onDataReceived(const std::vector<char>& buffer, int32_t count,
                              const ConnectionPtr& connection);
  // body points into the connection's package buffer; valid during the call only.
  virtual void onPackage(const NetPackageHeader& header, const char* body, uint32_t length,
                         const ConnectionPtr& connection);
  virtual void onDataSent(int32_t length, const ConnectionPtr& connection) = 0;
  virtual ConnectionPtr createConnection() = 0;
  virtual bool connect(bool async) = 0;
  virtual bool close() = 0;

  void addConnection(const ConnectionPtr& connection);
  // Posts the connection's close and forgets it.
  void removeConnection(const ConnectionPtr& connection);
  void closeAll();
  std::size_t connectionCount() const;

 private:
  mutable std::recursive_mutex managerLock_;
  std::set<ConnectionPtr> connections_;
};

}  // namespace net
