#pragma once
// Owned copies of received documents, packed one behind the other into shared blocks. The pushes
// of a read then cost no allocation each, and the thread that drops them frees a block at a time
// instead of one allocation per push (frees from that thread made the reader wait for the
// allocator's lock). Bytes once handed out are never written again while a document holds their
// block; a block nobody else holds any more is filled again from its start.
//
// One user at a time (a connection's receive path).

#include <cstddef>

#include "bson/bsonobj.h"
#include "bson/shared_buffer.h"

namespace net {

class DocumentArena {
 public:
  // Validates the document at the start of bytes as bson::BSONObj::viewOf does, throwing as it
  // does, and returns a copy of the document's own bytes (never the bytes behind it) that keeps
  // its block alive.
  bson::BSONObj copy(const char* bytes, std::size_t size,
                     bson::FieldNames names = bson::FieldNames::kUtf8);

  static constexpr std::size_t kBlockBytes = std::size_t{64} << 10;
  // A larger document gets a block of its own: a small document kept alive must not hold on to a
  // large block, nor a large one waste the rest of a shared block.
  static constexpr std::size_t kOwnBlockAbove = kBlockBytes / 8;

 private:
  bson::SharedBuffer block_;
  std::size_t used_ = 0;
};

}  // namespace net
