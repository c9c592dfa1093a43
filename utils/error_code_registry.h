#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>

#include "utils/singleton.h"

namespace utils {

// The process-wide map from error code to its UTF-8 text. Filled with errorMessageTable by a
// static initialiser while the module loads, before any other code of the module runs; created
// on first use and never destroyed.
class ErrorCodeRegistry : public CSingletonT<ErrorCodeRegistry> {
 public:
  // Inserts the pair, or replaces the text of a code already present.
  void setMessage(std::int32_t code, const std::string& message);
  // The text of the code, or the empty string for a code without an entry.
  std::string getMessage(std::int32_t code) const;

 private:
  friend class CSingletonT<ErrorCodeRegistry>;
  ErrorCodeRegistry() = default;

  // Written only at load time in practice; the lock keeps a later setMessage from racing
  // readers on other threads.
  mutable std::shared_mutex mutex_;
  std::map<std::int32_t, std::string> messages_;
};

// The fixed table of codes and texts: success, the client's local failures, the service's
// limits.
std::map<std::int32_t, std::string> errorMessageTable();

// Copies every row of errorMessageTable into the registry (insert or overwrite); returns 0.
int registerErrorMessages();

}  // namespace utils
