#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace bson {

// A malloc'd byte block with an intrusive reference count: copies of a document, and documents
// taken out of it, share one block, which is freed when the last of them goes.
class SharedBuffer {
 public:
  // Header in front of the bytes; builders reserve it so a finished document is handed over
  // without a copy.
  struct Holder {
    std::atomic<std::int32_t> refs;
    char* data() { return reinterpret_cast<char*>(this + 1); }
  };
  static constexpr std::size_t kHeaderSize = sizeof(Holder);

  SharedBuffer() = default;
  SharedBuffer(const SharedBuffer& other) noexcept : holder_(other.holder_) { addRef(holder_); }
  SharedBuffer(SharedBuffer&& other) noexcept : holder_(other.holder_) { other.holder_ = nullptr; }
  SharedBuffer& operator=(const SharedBuffer& other) noexcept {
    addRef(other.holder_);
    release(holder_);
    holder_ = other.holder_;
    return *this;
  }
  SharedBuffer& operator=(SharedBuffer&& other) noexcept {
    if (this != &other) {
      release(holder_);
      holder_ = other.holder_;
      other.holder_ = nullptr;
    }
    return *this;
  }
  ~SharedBuffer() { release(holder_); }

  // A new block of size bytes (contents undefined). Throws std::bad_alloc.
  static SharedBuffer allocate(std::size_t size);
  // Takes over a block malloc'd with kHeaderSize bytes in front of its data.
  static SharedBuffer adopt(void* block);
  // One more reference to a block that someone else keeps alive (null gives an empty buffer).
  static SharedBuffer share(Holder* holder) {
    addRef(holder);
    SharedBuffer b;
    b.holder_ = holder;
    return b;
  }

  char* get() const { return holder_ != nullptr ? holder_->data() : nullptr; }
  // Whether this is the only reference left; every other holder's last use of the bytes happens
  // before a true answer, so the owner may then write them again.
  bool unique() const {
    return holder_ != nullptr && holder_->refs.load(std::memory_order_acquire) == 1;
  }
  Holder* holder() const { return holder_; }
  explicit operator bool() const { return holder_ != nullptr; }

 private:
  static void addRef(Holder* h) {
    if (h != nullptr) h->refs.fetch_add(1, std::memory_order_relaxed);
  }
  static void release(Holder* h) {
    if (h != nullptr && h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(h);
  }
  static void destroy(Holder* h);

  Holder* holder_ = nullptr;
};

}  // namespace bson
