#pragma once

#include <cstddef>

namespace quoter::columns {

// Restores the output list to its length on entry unless dismissed, so an exception while
// appending (allocation) leaves no partial result.
template <typename List>
class AppendGuard {
 public:
  explicit AppendGuard(List& list) : list_(list), size_(list.size()) {}
  AppendGuard(const AppendGuard&) = delete;
  AppendGuard& operator=(const AppendGuard&) = delete;
  ~AppendGuard() {
    if (!done_) list_.resize(size_);
  }
  void dismiss() { done_ = true; }

 private:
  List& list_;
  std::size_t size_;
  bool done_ = false;
};

}  // namespace quoter::columns
