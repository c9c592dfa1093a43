#pragma once

#include <string>

namespace net {

// One log record of the log center, as a type-10 package carries it.
class CLogInfo {
 public:
  std::string typeID;
  std::string logLevel;
  std::string serviceTag;
  std::string content;
};

}  // namespace net
