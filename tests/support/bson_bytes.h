#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "bson/assertion_exception.h"

// Hand-made BSON bytes for tests (documents that our builder would never write), and what the
// BSON library throws.
namespace testsupport {

// One zero byte ("\0" alone is an empty C string).
inline const std::string kZero(1, '\0');

inline std::string le32(std::int32_t v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}

inline std::string le64(std::int64_t v) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);
  return s;
}

inline std::string f64(double v) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);
  return s;
}

// A document around the given element bytes: length prefix and terminator.
inline std::string doc(const std::string& elements) {
  return le32(static_cast<std::int32_t>(elements.size() + 5)) + elements + std::string(1, '\0');
}

inline std::string elem(int type, const std::string& key, const std::string& value) {
  return std::string(1, static_cast<char>(type)) + key + std::string(1, '\0') + value;
}

// A string value: length with terminator, bytes, zero.
inline std::string str(const std::string& s) {
  return le32(static_cast<std::int32_t>(s.size() + 1)) + s + std::string(1, '\0');
}

// The code and text of the AssertionException that f throws: 0 and "" when it throws none.
struct Thrown {
  int code = 0;
  std::string what;
};

inline Thrown thrownBy(const std::function<void()>& f) {
  try {
    f();
  } catch (const bson::AssertionException& e) {
    return {e.code(), e.what()};
  }
  return {};
}

}  // namespace testsupport
