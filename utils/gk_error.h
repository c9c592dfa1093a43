#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "bson/bsonobj.h"

namespace utils {

// An error code with its UTF-8 text; code 0 is success. A plain value, thrown and caught by
// value: it derives from no exception class, so a handler must catch utils::GKError itself.
class GKError {
 public:
  GKError() = default;
  GKError(std::int32_t code, std::string message) : code_(code), message_(std::move(message)) {}

  std::int32_t getErrorId() const { return code_; }
  std::string getErrorMsg() const { return message_; }
  bool isSuccess() const { return code_ == 0; }
  // {ErrorID: int32, ErrorMsg: string}, keys in that order.
  bson::BSONObj toBson() const;

 private:
  std::int32_t code_ = 0;
  std::string message_;
};

}  // namespace utils
