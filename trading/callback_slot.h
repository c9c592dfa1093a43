#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "trading/records.h"

namespace zirediru {

// One callback of the client: a callable or nothing. Binding and calling may come from any
// thread. A call copies the callable out under the slot's small lock and runs it after letting
// go, so that a rebinding (even from inside the call) never destroys a running callable and no
// thread waits for anything while it holds the lock. The last owner of a callable destroys it,
// outside the lock.
template <typename... Args>
class CallbackSlot {
 public:
  using Function = std::function<void(Args...)>;

  void bind(Function function) {
    std::shared_ptr<const Function> next;
    if (function) next = std::make_shared<const Function>(std::move(function));
    std::shared_ptr<const Function> previous;
    {
      std::lock_guard lock(mutex_);
      previous = std::exchange(function_, std::move(next));
    }
  }
  void clear() { bind(Function{}); }
  bool bound() const {
    std::lock_guard lock(mutex_);
    return function_ != nullptr;
  }
  // Calls the callable bound now; false, without a call, when there is none.
  template <typename... Values>
  bool invoke(Values&&... values) const {
    std::shared_ptr<const Function> function;
    {
      std::lock_guard lock(mutex_);
      function = function_;
    }
    if (!function) return false;
    (*function)(std::forward<Values>(values)...);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Function> function_;
};

using NotificationSlot = CallbackSlot<>;
using IntegerSlot = CallbackSlot<std::uint64_t, std::int64_t>;
template <typename Record>
using RecordSlot = CallbackSlot<std::uint64_t, const Record&>;
template <typename Record>
using ListSlot = CallbackSlot<std::uint64_t, const std::vector<Record>&>;
template <typename Record>
using PushSlot = CallbackSlot<const Record&>;

// What a callback receives for a request that failed or timed out: every byte zero, except
// the fields that mean "no answer" by -1.
template <typename Record>
Record neutralRecord() {
  Record record;
  std::memset(static_cast<void*>(&record), 0, sizeof record);
  if constexpr (std::is_same_v<Record, SmtAppointmentResp>) {
    record.m_nErrorID = -1;
  } else if constexpr (std::is_same_v<Record, OperateSmartAlgoTaskResp>) {
    record.m_nTaskId = -1;
    record.m_eOperator = -1;
  }
  return record;
}

}  // namespace zirediru
