#include "pyboundary/delivery.h"

#include <cxxabi.h>

#include "utils/gklog.h"

namespace pyboundary {

void logPushError(const char* where, const char* type, const char* text) {
  GKLOG_AT(utils::kLogWarn, nullptr, where, "push dropped: %1%: %2%", type, text);
}

namespace detail {
void endDelivery(bool raised, PyObject* callable) {
  try {
    if (raised) PyErr_WriteUnraisable(callable);
  } catch (const abi::__forced_unwind&) {
    waitForProcessEnd();
  }
  dropReference(callable);
}
}  // namespace detail

}  // namespace pyboundary
