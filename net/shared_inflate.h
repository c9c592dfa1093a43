#pragma once
// The zlib bodies of one read, inflated by the reading network thread and by one thread of the
// dispatcher's thread pool together, while the reader handles them one by one in order.
//
// Contract:
// - Both threads take bodies by one counter, so the reader never waits for a helper that has not
//   started: a body nobody has taken when the reader needs it, the reader inflates itself.
// - Every body is inflated once, by one thread. A failed inflate is final: its output is freed
//   at once and the reader hears the failure; nobody inflates that body again.
// - take() hands a body's bytes over to the reader, so the bodies a read holds are the ones
//   inflated ahead of the reader, not every body of the read.
// - The compressed bodies stay in the caller's buffer: settle() before that buffer changes.
//   A helper that starts later finds nothing left and touches no body.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace net {

class SharedInflate {
 public:
  // utils::zlibUnpack's form: input, length, output, header bytes (always 0 here).
  using Inflate = bool (*)(const void*, std::size_t, std::vector<char>&, int32_t);

  SharedInflate(std::size_t count, Inflate inflate);
  SharedInflate(const SharedInflate&) = delete;
  SharedInflate& operator=(const SharedInflate&) = delete;

  // The i-th body (i < count), set before any thread inflates.
  void setBody(std::size_t i, const char* body, uint32_t length);

  // Posts a helper to the dispatcher's thread pool (its io_context's executor, not the dispatch
  // strand: a helper must not queue behind the strand's deliveries, nor hold them up).
  static void helpOn(const std::shared_ptr<SharedInflate>& shared,
                     const boost::asio::io_context::executor_type& pool);

  // Reader only, in order: waits for body i, inflating others meanwhile. True with its bytes
  // moved into out; false when its inflate failed (out untouched).
  bool take(std::size_t i, std::vector<char>& out);

  // Reader only: no body is taken any more, and none is read once this returns.
  void settle();

 private:
  struct Item {
    const char* body = nullptr;
    uint32_t length = 0;
    std::vector<char> out;
    bool ok = false;
    std::atomic<bool> done{false};
  };

  // Inflates the next body nobody has taken; false when none is left.
  bool workOne();

  const Inflate inflate_;
  std::unique_ptr<Item[]> items_;
  const std::size_t count_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace net
