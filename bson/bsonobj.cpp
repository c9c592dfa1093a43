/*
 * Entry points that turn outside bytes into documents, each going through validateBSON, plus the
 * lookups and copies that walk a document's bytes. Views keep an empty SharedBuffer and point at
 * the caller's bytes; getOwned is where bytes get copied.
 */
#include "bson/bsonobj.h"

#include <cstring>

#include "bson/assertion_exception.h"
#include "bson/bson_validator.h"
#include "bson/legacy_json.h"

namespace bson {

BSONObj BSONObj::fromBytes(const void* data, std::size_t size) {
  BSONObj view = viewOf(data, size);
  // viewOf throws on bad bytes before anything is copied.
  return view.getOwned();
}

std::optional<BSONObj> BSONObj::tryFromBytes(const void* data, std::size_t size, FieldNames names) {
  const char* bytes = static_cast<const char*>(data);
  if (validateBSON(bytes, size, nullptr, names) != 0) return std::nullopt;
  // getOwned copies, since the caller's bytes are only borrowed.
  return BSONObj(SharedBuffer(), bytes).getOwned();
}

BSONObj BSONObj::viewOf(const void* data, std::size_t size, FieldNames names) {
  const char* bytes = static_cast<const char*>(data);
  std::string why;
  if (const int code = validateBSON(bytes, size, &why, names); code != 0) {
    throw AssertionException(code, std::move(why));
  }
  return BSONObj(SharedBuffer(), bytes);
}

BSONObj BSONObj::viewIn(const SharedBuffer& block, const char* data, std::size_t size,
                        FieldNames names) {
  BSONObj view = viewOf(data, size, names);
  // Giving the view the block makes isOwned true, so getOwned on it returns the same document
  // without copying.
  view.buf_ = block;
  return view;
}

bool BSONObj::isValid(const void* data, std::size_t size, std::string* why) {
  return validateBSON(static_cast<const char*>(data), size, why) == 0;
}

int BSONObj::nFields() const {
  int n = 0;
  for (BSONObjIterator it = begin(); it.more(); ++it) ++n;
  return n;
}

BSONElement BSONObj::getField(std::string_view name) const {
  for (const BSONElement& e : *this) {
    // Linear scan; with duplicate names the first one wins.
    if (e.fieldNameView() == name) return e;
  }
  return BSONElement();
}

BSONObj BSONObj::getOwned() const {
  if (isOwned()) return *this;
  const std::size_t size = static_cast<std::size_t>(objsize());
  SharedBuffer copy = SharedBuffer::allocate(size);
  std::memcpy(copy.get(), data_, size);
  const char* data = copy.get();
  return BSONObj(std::move(copy), data);
}

std::string BSONObj::jsonString() const { return legacyJsonString(*this); }

bool BSONObj::binaryEqual(const BSONObj& other) const {
  const int size = objsize();
  // Comparing sizes first keeps memcmp within the shorter document.
  return size == other.objsize() && std::memcmp(data_, other.data_, size) == 0;
}

}  // namespace bson
