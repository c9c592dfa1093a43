#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "bson/shared_buffer.h"
#include "bson/trivial_allocator.h"

namespace bson {

// The growable byte buffer under the document builders. Its bytes come either from the heap
// (with room in front for a SharedBuffer header, so a finished document is handed to a BSONObj
// without a copy) or from a caller's TrivialAllocator.
//
// It never grows past kMaxObjectSize bytes: a document that would be larger fails as soon as it
// would be, with the invalid-size error 10334, before anything is allocated for it.
class BufBuilder {
 public:
  // A heap buffer of initialSize bytes (none is allocated for 0).
  explicit BufBuilder(int initialSize = 512);
  // A buffer from allocator, which must outlive this builder; initialSize bytes are asked for
  // at once.
  explicit BufBuilder(TrivialAllocator& allocator, int initialSize = 512);
  BufBuilder(const BufBuilder&) = delete;
  BufBuilder& operator=(const BufBuilder&) = delete;
  ~BufBuilder();

  char* buf() { return data_; }
  const char* buf() const { return data_; }
  int len() const { return static_cast<int>(len_); }

  // Makes room for n more bytes at the end and returns where they go.
  char* grow(std::size_t n) {
    if (n <= cap_ - len_ - reserved_) {
      char* p = data_ + len_;
      len_ += n;
      return p;
    }
    return growSlow(n);
  }
  void appendBuf(const void* p, std::size_t n) {
    if (n != 0) std::memcpy(grow(n), p, n);
  }
  void appendChar(char c) { *grow(1) = c; }
  // Whether p points into this buffer, whose bytes move when it grows.
  bool contains(const void* p) const {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    const auto base = reinterpret_cast<std::uintptr_t>(data_);
    return data_ != nullptr && a >= base && a < base + cap_;
  }

 private:
  friend class BSONObjBuilder;

  char* growSlow(std::size_t n);
  void ensureCapacity(std::size_t needed);
  // One byte kept for the terminator of each open document, so closing never allocates.
  void reserveTerminator() {
    if (cap_ - len_ - reserved_ == 0) ensureCapacity(len_ + reserved_ + 1);
    ++reserved_;
  }
  void writeTerminator() {
    --reserved_;
    data_[len_++] = 0;
  }
  // Whether the buffer is the heap form, which can be handed over.
  bool onHeap() const { return allocator_ == nullptr; }
  // The heap block as a shared buffer; this builder is empty afterwards.
  SharedBuffer handOver();

  TrivialAllocator* allocator_ = nullptr;
  char* data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
  std::size_t reserved_ = 0;
  int openDocuments_ = 0;  // nesting level of the innermost open document builder
};

}  // namespace bson
