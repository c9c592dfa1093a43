#include "net/document_arena.h"

#include <cstring>

namespace net {

bson::BSONObj DocumentArena::copy(const char* bytes, std::size_t size, bson::FieldNames names) {
  if (size > kOwnBlockAbove) {
    const bson::SharedBuffer own = bson::SharedBuffer::allocate(size);
    std::memcpy(own.get(), bytes, size);
    return bson::BSONObj::viewIn(own, own.get(), size, names);
  }
  if (!block_ || kBlockBytes - used_ < size) {
    if (!block_.unique()) block_ = bson::SharedBuffer::allocate(kBlockBytes);
    used_ = 0;
  }
  char* const at = block_.get() + used_;
  std::memcpy(at, bytes, size);
  bson::BSONObj document = bson::BSONObj::viewIn(block_, at, size, names);
  // Bytes behind the document's own length are not part of it and may be written again.
  used_ += static_cast<std::size_t>(document.objsize());
  return document;
}

}  // namespace net
