/*
 * Grows a builder's block either with realloc on a heap block that has a SharedBuffer header in
 * front of the bytes, or through the caller's TrivialAllocator, and frees it the matching way. In
 * the heap form data_ points past the header, so heapBlock gives back the malloc'd pointer that
 * realloc, free and handOver need.
 */
#include "bson/bufbuilder.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "bson/assertion_exception.h"
#include "bson/bsontypes.h"

namespace bson {

namespace {

constexpr std::size_t kMaxBuffer = static_cast<std::size_t>(kMaxObjectSize);

char* heapBlock(char* data) { return data - SharedBuffer::kHeaderSize; }

}  // namespace

BufBuilder::BufBuilder(int initialSize) {
  if (initialSize > 0) ensureCapacity(static_cast<std::size_t>(initialSize));
}

BufBuilder::BufBuilder(TrivialAllocator& allocator, int initialSize) : allocator_(&allocator) {
  // At least one byte is asked for, so data_ is set before any append.
  ensureCapacity(static_cast<std::size_t>(std::max(initialSize, 1)));
}

BufBuilder::~BufBuilder() {
  if (data_ == nullptr) return;
  if (allocator_ != nullptr) {
    // Allocator blocks carry no header, so data_ itself goes back.
    allocator_->release(data_);
  } else {
    std::free(heapBlock(data_));
  }
}

char* BufBuilder::growSlow(std::size_t n) {
  const std::size_t used = len_ + reserved_;
  // Written as a subtraction so used + n cannot overflow; used counts the reserved terminator
  // bytes and never exceeds the limit.
  if (n > kMaxBuffer - used) throwInvalidObjectSize(static_cast<long long>(used + n));
  ensureCapacity(used + n);
  char* p = data_ + len_;
  len_ += n;
  return p;
}

void BufBuilder::ensureCapacity(std::size_t needed) {
  if (needed <= cap_) return;
  // For example, cap 512 and needed 600 give max(600, min(1024, limit)) = 1024 bytes.
  if (needed > kMaxBuffer) throwInvalidObjectSize(static_cast<long long>(needed));
  // Doubling keeps appends amortised constant; the cap keeps a full buffer within the limit.
  const std::size_t capacity = std::max(needed, std::min(cap_ * 2, kMaxBuffer));
  char* data;
  if (allocator_ != nullptr) {
    data = static_cast<char*>(data_ == nullptr ? allocator_->allocate(capacity)
                                               : allocator_->reallocate(data_, capacity));
    if (data == nullptr) throw std::bad_alloc();
  } else {
    void* old = data_ == nullptr ? nullptr : heapBlock(data_);
    void* block = std::realloc(old, SharedBuffer::kHeaderSize + capacity);
    if (block == nullptr) throw std::bad_alloc();
    data = static_cast<char*>(block) + SharedBuffer::kHeaderSize;
  }
  data_ = data;
  cap_ = capacity;
}

SharedBuffer BufBuilder::handOver() {
  // Heap form only; adopt writes a count of 1 into the header.
  SharedBuffer shared = SharedBuffer::adopt(heapBlock(data_));
  data_ = nullptr;
  // The block now belongs to the SharedBuffer, so the destructor must not free it.
  len_ = cap_ = reserved_ = 0;
  return shared;
}

}  // namespace bson
