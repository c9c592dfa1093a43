#pragma once

#include <cstddef>

namespace bson {

// Where a builder's buffer comes from, so a caller can have a document built in a buffer of its
// own (the network layer builds requests behind the frame header of its package vector).
// Slot order matters to implementers: allocate, reallocate, release.
class TrivialAllocator {
 public:
  // size bytes; throws on failure (never returns null).
  virtual void* allocate(std::size_t size) = 0;
  // Grows the block at p to size bytes keeping its contents; returns the (possibly moved)
  // block; throws on failure, leaving p valid.
  virtual void* reallocate(void* p, std::size_t size) = 0;
  virtual void release(void* p) = 0;
  virtual ~TrivialAllocator() = default;
};

}  // namespace bson
