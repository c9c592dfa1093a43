/*
 * Holds the set of live connections and cuts each plain connection's received bytes into packages.
 * addConnection, removeConnection, closeAll and connectionCount all take the same recursive lock
 * around the set. Removing or closing posts the connection's close before it leaves the set, and
 * the destructor runs closeAll. onDataReceived feeds the connection's own NetPackageBuffer and
 * hands every whole package to onPackage, which does nothing unless overridden.
 */
#include "net/net_manager.h"

#include <cstddef>

#include "net/net_connection.h"

namespace net {

NetManager::~NetManager() { closeAll(); }

void NetManager::onDataReceived(const std::vector<char>& buffer, int32_t count,
                                const ConnectionPtr& connection) {
  // A count above the buffer's size or not positive is dropped whole, so append never reads past
  // the data.
  if (count <= 0 || static_cast<std::size_t>(count) > buffer.size()) return;
  NetPackageBuffer& packages = connection->packageBuffer();
  packages.append(buffer.data(), static_cast<std::size_t>(count));
  NetPackageHeader header;
  const char* body = nullptr;
  uint32_t length = 0;
  while (packages.extract(header, body, length)) onPackage(header, body, length, connection);
}

void NetManager::onPackage(const NetPackageHeader&, const char*, uint32_t, const ConnectionPtr&) {}

void NetManager::addConnection(const ConnectionPtr& connection) {
  std::lock_guard<std::recursive_mutex> guard(managerLock_);
  connections_.insert(connection);
}

void NetManager::removeConnection(const ConnectionPtr& connection) {
  std::lock_guard<std::recursive_mutex> guard(managerLock_);
  // The close is posted while the set still holds its reference, before erase can drop it.
  connection->postClose();
  connections_.erase(connection);
}

void NetManager::closeAll() {
  std::lock_guard<std::recursive_mutex> guard(managerLock_);
  for (const auto& connection : connections_) connection->postClose();
  connections_.clear();
}

std::size_t NetManager::connectionCount() const {
  std::lock_guard<std::recursive_mutex> guard(managerLock_);
  return connections_.size();
}

}  // namespace net
