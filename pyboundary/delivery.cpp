#include "pyboundary/delivery.h"

#include "utils/gklog.h"

namespace pyboundary {

void logPushError(const char* where, const char* type, const char* text) {
  GKLOG_AT(utils::kLogWarn, nullptr, where, "push dropped: %1%: %2%", type, text);
}

void reportUnraisable(pybind11::error_already_set& error, pybind11::handle culprit) {
  error.restore();
  PyErr_WriteUnraisable(culprit.ptr());
}

}  // namespace pyboundary
