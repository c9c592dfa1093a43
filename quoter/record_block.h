#pragma once

// The records of one reply, made in one allocation. Every pointer handed out shares that
// allocation instead of owning a record of its own: a record then costs its bytes, not an
// allocation, a control block and a free; the block goes when the last of its records does.

#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "quoter/append_guard.h"
#include "quoter/klinedatadef.h"

namespace quoter::columns {

template <typename R>
class RecordBlock {
 public:
  // rows default-constructed records.
  explicit RecordBlock(std::size_t rows) : records_(std::make_shared<std::vector<R>>(rows)) {}
  // Takes over records already made.
  explicit RecordBlock(std::vector<R>&& records)
      : records_(std::make_shared<std::vector<R>>(std::move(records))) {}

  std::span<R> rows() { return *records_; }
  R& operator[](std::size_t i) { return (*records_)[i]; }

  // One pointer per record, in order, at the end of out; on an allocation failure out is left
  // as it was.
  void appendTo(RecordList& out) {
    AppendGuard guard(out);
    out.reserve(out.size() + records_->size());
    for (R& r : *records_) out.emplace_back(records_, &r);
    guard.dismiss();
  }

 private:
  std::shared_ptr<std::vector<R>> records_;
};

}  // namespace quoter::columns
