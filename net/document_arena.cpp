#include "net/document_arena.h"

#include <cstdint>
#include <cstring>

#include "bson/bsonelement.h"
#include "bson/bsontypes.h"

namespace net {

namespace {

// The length the document's prefix gives, when viewOf would take it: 0 otherwise.
std::size_t prefixedLength(const char* bytes, std::size_t size) {
  if (size < 4) return 0;
  const int64_t length = bson::BSONElement::readInt32(bytes);
  const bool taken = length >= bson::kEmptyObjectSize && length <= bson::kMaxObjectSize &&
                     static_cast<uint64_t>(length) <= size;
  return taken ? static_cast<std::size_t>(length) : 0;
}

}  // namespace

bson::BSONObj DocumentArena::copy(const char* bytes, std::size_t size, bson::FieldNames names) {
  // Only the document's own bytes are copied and kept: an inflated body may carry megabytes
  // behind a small document, and whoever keeps the push would keep them too.
  const std::size_t length = prefixedLength(bytes, size);
  // A prefix viewOf refuses is refused there, before anything is copied.
  if (length == 0) return bson::BSONObj::viewOf(bytes, size, names).getOwned();
  if (length > kOwnBlockAbove) {
    const bson::SharedBuffer own = bson::SharedBuffer::allocate(length);
    std::memcpy(own.get(), bytes, length);
    return bson::BSONObj::viewIn(own, own.get(), length, names);
  }
  if (!block_ || kBlockBytes - used_ < length) {
    if (!block_.unique()) block_ = bson::SharedBuffer::allocate(kBlockBytes);
    used_ = 0;
  }
  char* const at = block_.get() + used_;
  std::memcpy(at, bytes, length);
  bson::BSONObj document = bson::BSONObj::viewIn(block_, at, length, names);
  used_ += length;
  return document;
}

}  // namespace net
