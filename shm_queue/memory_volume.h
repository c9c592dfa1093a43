#pragma once

#include <cstdint>

namespace base::ringbuffer {

// A block of mapped memory that backs a ring.
class MemoryVolume {
 public:
  virtual ~MemoryVolume() = default;
  // Base address of the block; null when not open.
  virtual void* data() const = 0;
  // Bytes mapped.
  virtual std::uint64_t size() const = 0;
  virtual bool isOpen() const { return data() != nullptr; }
  // True once the memory behind the block went away (a file cut short under its mapping); the
  // block then reads as zeros and what is written into it goes nowhere.
  virtual bool lost() const { return false; }
  // One look at whatever backs the block: true, and the block lost from then on, when it has
  // shrunk below the block although nothing here touched the part that went. False otherwise,
  // and once the backing was let go (releaseFile).
  virtual bool cutShort() { return false; }
  // Stops holding whatever backs the block as in use, while the block itself stays: a party
  // still writing may finish, but the owner of the file may now replace it. Not concurrent with
  // itself.
  virtual void releaseFile() {}
  // Stops holding the backing as in use but keeps watching it (cutShort and replaced still
  // answer): for a party that only writes into a block whose owner may replace it at any time.
  virtual void unholdFile() {}
  // One look at the name the block was opened under: true when another file (or none) is there
  // now. False for a block without a name, and once the backing was let go.
  virtual bool replaced() { return false; }
};

}  // namespace base::ringbuffer
