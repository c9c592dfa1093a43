/*
 * Allocates and frees the header-prefixed blocks behind SharedBuffer: adopt builds the count in
 * place at 1, and destroy frees the whole block with free.
 */
#include "bson/shared_buffer.h"

#include <cstdlib>
#include <new>

namespace bson {

SharedBuffer SharedBuffer::allocate(std::size_t size) {
  void* block = std::malloc(kHeaderSize + size);
  if (block == nullptr) throw std::bad_alloc();
  return adopt(block);
}

SharedBuffer SharedBuffer::adopt(void* block) {
  SharedBuffer b;
  b.holder_ = new (block) Holder{{1}};
  return b;
}

void SharedBuffer::destroy(Holder* h) {
  h->~Holder();
  std::free(h);
}

}  // namespace bson
