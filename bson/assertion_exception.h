#pragma once

#include <exception>
#include <string>
#include <utility>

namespace bson {

// Codes of the BSON library's own errors.
enum ErrorCode : int {
  kInvalidBSON = 22,           // corrupt bytes: element bounds, keys, nesting
  kExpectedObject = 10065,     // "invalid parameter: expected an object (<field>)"
  kBadElementType = 10320,     // an element of a type byte the library does not know
  kInvalidObjectSize = 10334,  // document size outside 1..kMaxObjectSize or beyond its bytes
  kBuilderFinished = 10335,    // append to a builder whose document is already closed
  kTypeCheck = 13111,          // typed accessor on an absent element or one of another type
};

// The BSON library's exception: a code and a message, caught as std::exception by the network
// layer (which logs what()) and turned into RuntimeError at the Python boundary.
class AssertionException : public std::exception {
 public:
  AssertionException(int code, std::string message) : code_(code), message_(std::move(message)) {}

  int code() const noexcept { return code_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  int code_;
  std::string message_;
};

// Throwers kept out of line so the accessors that call them stay small.
[[noreturn]] void throwInvalidObjectSize(long long size);
[[noreturn]] void throwInvalidBSON(const std::string& why);

}  // namespace bson
