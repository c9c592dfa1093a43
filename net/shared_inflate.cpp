#include "net/shared_inflate.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <thread>
#include <utility>

#include "utils/forced_unwind.h"

namespace net {

SharedInflate::SharedInflate(std::size_t count, Inflate inflate)
    : inflate_(inflate), items_(new Item[count]), count_(count) {}

void SharedInflate::setBody(std::size_t i, const char* body, uint32_t length) {
  items_[i].body = body;
  items_[i].length = length;
}

void SharedInflate::helpOn(const std::shared_ptr<SharedInflate>& shared,
                           const boost::asio::io_context::executor_type& pool) {
  boost::asio::post(pool, [shared] {
    while (shared->workOne()) {
    }
  });
}

bool SharedInflate::workOne() {
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
  if (i >= count_) return false;
  Item& item = items_[i];
  // An allocation failure, on either thread, fails this body like a broken stream: the reader
  // logs it, and the helper's thread lives on.
  try {
    item.ok = inflate_(item.body, item.length, item.out, 0);
  } catch (...) {
    // The reader may be waiting for this body: a thread ended under it still marks it done.
    utils::rethrowForcedUnwind([&item] {
      std::vector<char>().swap(item.out);
      item.done.store(true, std::memory_order_release);
    });
    item.ok = false;
  }
  // A refused stream leaves a copy of itself, and the room it was inflated into, in out.
  if (!item.ok) std::vector<char>().swap(item.out);
  item.done.store(true, std::memory_order_release);
  return true;
}

bool SharedInflate::take(std::size_t i, std::vector<char>& out) {
  Item& item = items_[i];
  // One the helper took is at most one inflate away.
  while (!item.done.load(std::memory_order_acquire)) {
    if (!workOne()) std::this_thread::yield();
  }
  if (!item.ok) return false;
  out = std::move(item.out);
  return true;
}

void SharedInflate::settle() {
  // Bodies nobody has taken are left alone; the ones being inflated are waited for.
  const std::size_t taken = std::min(next_.exchange(count_, std::memory_order_relaxed), count_);
  for (std::size_t i = 0; i < taken; ++i) {
    while (!items_[i].done.load(std::memory_order_acquire)) std::this_thread::yield();
  }
}

}  // namespace net
