#include "pyboundary/delivery.h"

#include <cxxabi.h>

#include "utils/gklog.h"

namespace pyboundary {

void logPushError(const char* where, const char* type, const char* text) {
  GKLOG_AT(utils::kLogWarn, nullptr, where, "push dropped: %1%: %2%", type, text);
}

namespace {
// A text stream's line buffering; false, with no error pending, for a stream that has none.
bool bufferedByLines(PyObject* stream) {
  PyObject* const flag = PyObject_GetAttrString(stream, "line_buffering");
  if (flag == nullptr) PyErr_Clear();
  const bool byLines = flag == Py_True;
  Py_XDECREF(flag);
  return byLines;
}

// Sets it through the stream's reconfigure(), which flushes first; false, with no error
// pending, when the stream has no such method or refuses (closed).
bool setLineBuffering(PyObject* stream, bool byLines) {
  PyObject* const method = PyObject_GetAttrString(stream, "reconfigure");
  PyObject* const noArguments = method == nullptr ? nullptr : PyTuple_New(0);
  PyObject* const keywords = noArguments == nullptr ? nullptr
                                                    : Py_BuildValue("{s:O}", "line_buffering",
                                                                    byLines ? Py_True : Py_False);
  PyObject* const result =
      keywords == nullptr ? nullptr : PyObject_Call(method, noArguments, keywords);
  if (result == nullptr) PyErr_Clear();
  Py_XDECREF(result);
  Py_XDECREF(keywords);
  Py_XDECREF(noArguments);
  Py_XDECREF(method);
  return result != nullptr;
}

// Python's default hook writes the report a piece at a time, and a sys.stderr buffered by lines
// makes every line a write of its own, each holding the stream's buffer lock with the
// interpreter lock given up. A finalising interpreter (3.13.5, for one) aborts when a thread it
// has stopped holds that lock, so a report caught by the exit's bound gave it that chance at
// every line: about three times as often as a daemon thread's own report of the same exception.
// Buffered whole for the report's length, the stream takes a write per 8 KiB and the hook's
// closing flush.
void writeUnraisable(PyObject* callable) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // A reference of our own: the hook may replace sys.stderr, and the stream we changed is the
  // one to change back.
  PyObject* const stream = PySys_GetObject("stderr");
  Py_XINCREF(stream);
  const bool rebuffered =
      stream != nullptr && bufferedByLines(stream) && setLineBuffering(stream, false);
  PyErr_Restore(type, value, traceback);
  PyErr_WriteUnraisable(callable);
  if (rebuffered) setLineBuffering(stream, true);
  detail::dropReference(stream);
}
}  // namespace

namespace detail {
void endDelivery(bool raised, PyObject* callable) {
  try {
    if (raised) writeUnraisable(callable);
  } catch (const abi::__forced_unwind&) {
    waitForProcessEnd();
  }
  dropReference(callable);
}
}  // namespace detail

}  // namespace pyboundary
