/*
 * Writes documents in place into a BufBuilder that nested builders share. start reserves the
 * length prefix and terminator and takes the next level number; header and append refuse to write
 * unless this builder's level is the buffer's innermost open one; close writes terminator and
 * length and pops the level. Each append first copies its source out when the source lies in the
 * buffer, because growing may move the bytes.
 */
#include "bson/bsonobjbuilder.h"

#include <string>

#include "bson/assertion_exception.h"

namespace bson {

namespace {

// Bytes that live in the buffer being written (a view of a finished nested document, say) would
// move when it grows: they are copied out first.
const char* outside(const BufBuilder& buf, const char* p, std::size_t n, std::string& stash) {
  if (!buf.contains(p)) return p;
  stash.assign(p, n);
  // The stash must stay alive until the caller has copied from it, so each caller declares it
  // before calling.
  return stash.data();
}

}  // namespace

BSONObjBuilder::BSONObjBuilder(int initialSize) : own_(initialSize), buf_(own_), ownsBuffer_(true) {
  start();
}

BSONObjBuilder::BSONObjBuilder(TrivialAllocator& allocator, int initialSize)
    : own_(allocator, initialSize), buf_(own_), ownsBuffer_(true) {
  start();
}

BSONObjBuilder::BSONObjBuilder(BufBuilder& buf) : own_(0), buf_(buf), ownsBuffer_(false) {
  start();
}

BSONObjBuilder::~BSONObjBuilder() {
  // A nested document left open is closed so its parent stays well-formed; closing uses the
  // terminator byte reserved at start, so it cannot fail.
  if (!done_ && !ownsBuffer_ && level_ == buf_.openDocuments_) close();
}

void BSONObjBuilder::start() {
  offset_ = buf_.len();
  buf_.grow(4);  // the length prefix, written on close
  buf_.reserveTerminator();
  level_ = ++buf_.openDocuments_;
}

void BSONObjBuilder::close() {
  buf_.writeTerminator();
  // The size counts from prefix through terminator: an empty document gives 4 + 1 = 5.
  const std::int32_t size = buf_.len() - offset_;
  std::memcpy(buf_.buf() + offset_, &size, 4);
  --buf_.openDocuments_;
  done_ = true;
}

BSONObj BSONObjBuilder::done() {
  // Once obj() has handed the heap buffer over, that owned document is what every later call
  // returns.
  if (handedOver_.buf_) return handedOver_;
  if (!done_) {
    if (level_ != buf_.openDocuments_) throwMisuse();
    close();
  }
  return BSONObj(SharedBuffer(), buf_.buf() + offset_);
}

BSONObj BSONObjBuilder::obj() {
  BSONObj view = done();
  if (view.buf_) return view;
  // The buffer is handed over only when this builder owns it, it is on the heap and the document
  // starts at offset 0, so the buffer begins with the document's length prefix.
  if (ownsBuffer_ && buf_.onHeap() && offset_ == 0) {
    const char* data = buf_.buf();
    handedOver_ = BSONObj(buf_.handOver(), data);
    return handedOver_;
  }
  return view.getOwned();
}

BSONObjBuilder& BSONObjBuilder::append(std::string_view name, std::string_view value) {
  std::string stash;
  // Copied out before header, whose grow could move the bytes value points at.
  value = std::string_view(outside(buf_, value.data(), value.size(), stash), value.size());
  const std::int32_t size = static_cast<std::int32_t>(value.size() + 1);
  char* p = header(String, name, 4 + value.size() + 1);
  std::memcpy(p, &size, 4);
  if (!value.empty()) std::memcpy(p + 4, value.data(), value.size());
  p[4 + value.size()] = 0;
  return *this;
}

BSONObjBuilder& BSONObjBuilder::append(const BSONElement& e) {
  if (e.eoo()) return *this;
  // Checked here because this path writes with appendBuf instead of header.
  if (done_ || level_ != buf_.openDocuments_) throwMisuse();
  const std::size_t size = static_cast<std::size_t>(e.size());
  std::string stash;
  buf_.appendBuf(outside(buf_, e.rawdata(), size, stash), size);
  return *this;
}

BSONObjBuilder& BSONObjBuilder::appendAs(const BSONElement& e, std::string_view name) {
  if (e.eoo()) return *this;
  const std::size_t size = static_cast<std::size_t>(e.valuesize());
  std::string stash;
  const char* value = outside(buf_, e.value(), size, stash);
  char* p = header(e.type(), name, size);
  if (size != 0) std::memcpy(p, value, size);
  return *this;
}

BSONObjBuilder& BSONObjBuilder::appendBinData(std::string_view name, int len, int subtype,
                                              const void* data) {
  // Rejected before header so nothing is written for a bad length.
  if (len < 0) throwInvalidBSON("negative binary length");
  std::string stash;
  data = outside(buf_, static_cast<const char*>(data), static_cast<std::size_t>(len), stash);
  char* p = header(BinData, name, 5 + static_cast<std::size_t>(len));
  std::memcpy(p, &len, 4);
  p[4] = static_cast<char>(subtype);
  if (len != 0) std::memcpy(p + 5, data, static_cast<std::size_t>(len));
  return *this;
}

BSONObjBuilder& BSONObjBuilder::appendDocument(BSONType type, std::string_view name,
                                               const BSONObj& doc) {
  const std::size_t size = static_cast<std::size_t>(doc.objsize());
  std::string stash;
  const char* bytes = outside(buf_, doc.objdata(), size, stash);
  std::memcpy(header(type, name, size), bytes, size);
  return *this;
}

// The value size is 0: the nested builder writes the body, its prefix included, right after the
// name.
BufBuilder& BSONObjBuilder::subStart(BSONType type, std::string_view name) {
  header(type, name, 0);
  return buf_;
}

void BSONObjBuilder::throwMisuse() const {
  throw AssertionException(kBuilderFinished,
                           done_ ? "BSONObjBuilder: document already finished"
                                 : "BSONObjBuilder: a nested document is still open");
}

void BSONObjBuilder::throwZeroInName() { throwInvalidBSON("field name contains a zero byte"); }

}  // namespace bson
