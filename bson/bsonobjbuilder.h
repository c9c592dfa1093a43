#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "bson/bsonelement.h"
#include "bson/bsonobj.h"
#include "bson/bufbuilder.h"

namespace bson {

// Writes a document's bytes directly into a BufBuilder. A nested document or array is written
// by a second builder on the parent's buffer, in place:
//
//   BSONObjBuilder b;
//   b.append("func", "getTag");
//   {
//     BSONObjBuilder params(b.subarrayStart("params"));  // type 4 holding named fields
//     params.append("code", "600000");
//   }  // a nested builder closes its document when it goes, if not done() before
//   BSONObj request = b.obj();
//
// Only the innermost open builder of a buffer may append or close; anything else throws
// 10335 instead of interleaving bytes. A document that would exceed kMaxObjectSize throws 10334.
// Names must not contain a zero byte (22).
class BSONObjBuilder {
 public:
  // A document in a heap buffer of its own, first allocated with initialSize bytes.
  explicit BSONObjBuilder(int initialSize = 512);
  // A document in a buffer from allocator (which must outlive the builder).
  explicit BSONObjBuilder(TrivialAllocator& allocator, int initialSize = 512);
  // A document starting at the end of buf: the body of subobjStart/subarrayStart, or a
  // top-level document in a buffer the caller owns.
  explicit BSONObjBuilder(BufBuilder& buf);
  BSONObjBuilder(const BSONObjBuilder&) = delete;
  BSONObjBuilder& operator=(const BSONObjBuilder&) = delete;
  ~BSONObjBuilder();

  BSONObjBuilder& append(std::string_view name, std::int32_t value) {
    std::memcpy(header(NumberInt, name, 4), &value, 4);
    return *this;
  }
  BSONObjBuilder& append(std::string_view name, long value) { return appendInt64(name, value); }
  BSONObjBuilder& append(std::string_view name, long long value) {
    return appendInt64(name, value);
  }
  BSONObjBuilder& append(std::string_view name, double value) {
    std::memcpy(header(NumberDouble, name, 8), &value, 8);
    return *this;
  }
  BSONObjBuilder& append(std::string_view name, bool value) {
    *header(Bool, name, 1) = value ? 1 : 0;
    return *this;
  }
  // Strings are written with their byte length plus the terminating zero.
  BSONObjBuilder& append(std::string_view name, std::string_view value);
  BSONObjBuilder& append(std::string_view name, const char* value) {
    return append(name, std::string_view(value));
  }
  // The document as an embedded object (type 3).
  BSONObjBuilder& append(std::string_view name, const BSONObj& value) {
    return appendDocument(Object, name, value);
  }
  // The element as it is, name included; an EOO element (an absent field) appends nothing.
  BSONObjBuilder& append(const BSONElement& e);
  // The element's value under another name.
  BSONObjBuilder& appendAs(const BSONElement& e, std::string_view name);
  // A document whose keys are "0", "1", ... as an array (type 4).
  BSONObjBuilder& appendArray(std::string_view name, const BSONObj& array) {
    return appendDocument(bson::Array, name, array);
  }
  BSONObjBuilder& appendNull(std::string_view name) {
    header(jstNULL, name, 0);
    return *this;
  }
  BSONObjBuilder& appendBinData(std::string_view name, int len, int subtype, const void* data);

  // Writes the element header of a nested object or array and returns the buffer, on which a
  // BSONObjBuilder or BSONArrayBuilder then writes its body.
  BufBuilder& subobjStart(std::string_view name) { return subStart(Object, name); }
  BufBuilder& subarrayStart(std::string_view name) { return subStart(bson::Array, name); }

  // Closes the document (once; later calls only return it) and returns a view of it in the
  // buffer, valid while the buffer lives and is not written.
  BSONObj done();
  // Closes the document and returns one that owns its bytes: the heap buffer itself when this
  // builder owns it, else a copy.
  BSONObj obj();
  // Bytes of this document so far (the terminator not yet counted).
  int len() const { return buf_.len() - offset_; }
  bool isDone() const { return done_; }
  BufBuilder& bb() { return buf_; }

 private:
  friend class BSONArrayBuilder;

  // Writes type and name and returns where the valueSize bytes of the value go.
  char* header(BSONType type, std::string_view name, std::size_t valueSize) {
    if (done_ || level_ != buf_.openDocuments_) throwMisuse();
    if (std::memchr(name.data(), 0, name.size()) != nullptr) throwZeroInName();
    char* p = buf_.grow(1 + name.size() + 1 + valueSize);
    *p++ = static_cast<char>(type);
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = 0;
    return p;
  }
  BSONObjBuilder& appendInt64(std::string_view name, std::int64_t value) {
    std::memcpy(header(NumberLong, name, 8), &value, 8);
    return *this;
  }
  BSONObjBuilder& appendDocument(BSONType type, std::string_view name, const BSONObj& doc);
  BufBuilder& subStart(BSONType type, std::string_view name);
  void start();
  void close();
  [[noreturn]] void throwMisuse() const;
  [[noreturn]] static void throwZeroInName();

  BufBuilder own_;
  BufBuilder& buf_;
  bool ownsBuffer_;
  bool done_ = false;
  int offset_ = 0;
  int level_ = 0;
  BSONObj handedOver_;  // the finished document once obj() took the heap buffer
};

}  // namespace bson
