#include "pyboundary/delivery.h"

#include <cxxabi.h>

#include <cstring>

#include "utils/gklog.h"

namespace pyboundary {

void logPushError(const char* where, const char* type, const char* text) {
  GKLOG_AT(utils::kLogWarn, nullptr, where, "push dropped: %1%: %2%", type, text);
}

namespace {
// Python's default sys.unraisablehook writes its report a piece at a time, and a sys.stderr
// buffered by lines makes every line a write of its own, each holding the stream's buffer lock
// with the interpreter lock given up. A finalising interpreter (3.13.5, for one) aborts when a
// thread it has stopped holds that lock, so a report caught by the exit's bound gave it that
// chance at every line. Where the script kept that hook, the report is made as the hook makes
// it, into a text of its own, and reaches sys.stderr in one write and the hook's closing flush:
// the same bytes, with nothing of the script's stream changed. Python 3.14 makes the default
// report otherwise (through its traceback module, colours and all); there, and wherever the
// report's parts cannot be had, Python makes it itself.
#if PY_VERSION_HEX < 0x030E0000
constexpr bool kReportMadeHere = true;
#else
constexpr bool kReportMadeHere = false;
#endif

// Python's own hook: the sys module's built-in function of that name, not one the script set.
bool isPythonsOwnHook(PyObject* hook) {
  if (hook == nullptr || !PyCFunction_Check(hook)) return false;
  PyObject* const self = PyCFunction_GET_SELF(hook);
  if (self == nullptr || !PyModule_Check(self)) return false;
  const char* const module = PyModule_GetName(self);
  if (module == nullptr) PyErr_Clear();
  const PyMethodDef* const method = reinterpret_cast<PyCFunctionObject*>(hook)->m_ml;
  return module != nullptr && std::strcmp(module, "sys") == 0 &&
         std::strcmp(method->ml_name, "unraisablehook") == 0;
}

// What the report is made with, taken when the module loads, so that nothing the script later
// does to importable names (a patched io.StringIO, an __import__ that refuses) reaches it: the
// text's buffer and the type of the argument Python hands sys.unraisablehook, which no name
// reaches (a struct sequence, and so one of tuple's subclasses). Null where either cannot be
// had: Python then makes the report itself.
PyObject* textBufferType = nullptr;
PyObject* unraisableHookArgsType = nullptr;

PyObject* findUnraisableHookArgsType() {
  PyObject* const subclasses =
      PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyTuple_Type), "__subclasses__", nullptr);
  if (subclasses == nullptr || !PyList_Check(subclasses)) {
    PyErr_Clear();
    Py_XDECREF(subclasses);
    return nullptr;
  }
  PyObject* found = nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(subclasses) && found == nullptr; ++i) {
    PyObject* const type = PyList_GET_ITEM(subclasses, i);
    if (std::strcmp(reinterpret_cast<PyTypeObject*>(type)->tp_name, "UnraisableHookArgs") == 0) {
      Py_INCREF(type);
      found = type;
    }
  }
  Py_DECREF(subclasses);
  return found;
}

// The C implementation's own type, whatever the io module's name has become by now.
PyObject* findTextBufferType() {
  PyObject* const io = PyImport_ImportModule("_io");
  PyObject* const type = io == nullptr ? nullptr : PyObject_GetAttrString(io, "StringIO");
  Py_XDECREF(io);
  if (type == nullptr || !PyType_Check(type)) {
    PyErr_Clear();
    Py_XDECREF(type);
    return nullptr;
  }
  return type;
}

// Python's default hook's text, piece by piece as that hook writes it to sys.stderr, written to
// `file` instead. -1 where the hook gives up.
int writeDefaultReport(PyObject* type, PyObject* value, PyObject* traceback, PyObject* message,
                       PyObject* object, PyObject* file) {
  const bool hasMessage = message != nullptr && message != Py_None;
  if (object != nullptr && object != Py_None) {
    if (hasMessage) {
      if (PyFile_WriteObject(message, file, Py_PRINT_RAW) < 0) return -1;
      if (PyFile_WriteString(": ", file) < 0) return -1;
    } else if (PyFile_WriteString("Exception ignored in: ", file) < 0) {
      return -1;
    }
    if (PyFile_WriteObject(object, file, 0) < 0) {
      PyErr_Clear();
      if (PyFile_WriteString("<object repr() failed>", file) < 0) return -1;
    }
    if (PyFile_WriteString("\n", file) < 0) return -1;
  } else if (hasMessage) {
    if (PyFile_WriteObject(message, file, Py_PRINT_RAW) < 0) return -1;
    if (PyFile_WriteString(":\n", file) < 0) return -1;
  }
  if (traceback != nullptr && traceback != Py_None && PyTraceBack_Print(traceback, file) < 0) {
    PyErr_Clear();
  }
  if (type == nullptr || type == Py_None) return -1;

  PyObject* const module = PyObject_GetAttrString(type, "__module__");
  if (module == nullptr || !PyUnicode_Check(module)) {
    Py_XDECREF(module);
    PyErr_Clear();
    if (PyFile_WriteString("<unknown>", file) < 0) return -1;
  } else {
    // Before 3.11 the hook names the module of a class of the main script too.
    const bool named =
        PyUnicode_CompareWithASCIIString(module, "builtins") != 0 &&
        (PY_VERSION_HEX < 0x030B0000 || PyUnicode_CompareWithASCIIString(module, "__main__") != 0);
    const int written = named ? PyFile_WriteObject(module, file, Py_PRINT_RAW) : 0;
    Py_DECREF(module);
    if (written < 0 || (named && PyFile_WriteString(".", file) < 0)) return -1;
  }
#if PY_VERSION_HEX >= 0x030B0000
  PyObject* const name = PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type));
#else
  PyObject* const name = PyObject_GetAttrString(type, "__qualname__");
#endif
  if (name == nullptr || !PyUnicode_Check(name)) {
    Py_XDECREF(name);
    PyErr_Clear();
    if (PyFile_WriteString("<unknown>", file) < 0) return -1;
  } else {
    const int written = PyFile_WriteObject(name, file, Py_PRINT_RAW);
    Py_DECREF(name);
    if (written < 0) return -1;
  }
  if (value != nullptr && value != Py_None) {
    if (PyFile_WriteString(": ", file) < 0) return -1;
    if (PyFile_WriteObject(value, file, Py_PRINT_RAW) < 0) {
      PyErr_Clear();
      if (PyFile_WriteString("<exception str() failed>", file) < 0) return -1;
    }
  }
  return PyFile_WriteString("\n", file);
}

// What Python's default hook does with the report: its text, made whole, then one write to
// sys.stderr and the hook's own flush. Nothing at all without a sys.stderr. -1, with the
// hook's or the stream's error pending, where the hook would fail.
//  - Where the hook gives up part way (a name whose str() raises), what it wrote before reaches
//    the stream, and its error is pending again only then: none is pending while the text is
//    made or written.
//  - A stream that cannot encode the text refuses the write before writing any of it, where
//    Python's hook would have lost only the pieces it could not encode ("<object repr()
//    failed>" for the callable, the traceback's end from that line on). There, as when no
//    buffer can be made, the report is made once more straight into the stream, as Python's
//    hook makes it: the same bytes, a write per piece, and the script's repr and str called
//    again.
int reportAsDefaultHook(PyObject* type, PyObject* value, PyObject* traceback, PyObject* message,
                        PyObject* object) {
  PyObject* const stream = PySys_GetObject("stderr");
  if (stream == nullptr || stream == Py_None) return 0;
  Py_INCREF(stream);
  PyObject* const text = PyObject_CallObject(textBufferType, nullptr);
  int made = -1;
  bool piecewise = text == nullptr;
  if (text != nullptr) {
    made = writeDefaultReport(type, value, traceback, message, object, text);
    PyObject *failedType = nullptr, *failedValue = nullptr, *failedTraceback = nullptr;
    if (made < 0) PyErr_Fetch(&failedType, &failedValue, &failedTraceback);
    PyObject* const whole = PyObject_CallMethod(text, "getvalue", nullptr);
    const bool written = whole != nullptr && PyFile_WriteObject(whole, stream, Py_PRINT_RAW) == 0;
    Py_XDECREF(whole);
    Py_DECREF(text);
    piecewise = !written && PyErr_ExceptionMatches(PyExc_UnicodeEncodeError);
    if (!written || failedType == nullptr) {
      Py_XDECREF(failedType);
      Py_XDECREF(failedValue);
      Py_XDECREF(failedTraceback);
    } else {
      PyErr_Restore(failedType, failedValue, failedTraceback);
    }
    if (!written) made = -1;
  }
  if (piecewise) {
    PyErr_Clear();
    made = writeDefaultReport(type, value, traceback, message, object, stream);
  }
  if (made == 0) {
    PyObject* const flushed = PyObject_CallMethod(stream, "flush", nullptr);
    made = flushed == nullptr ? -1 : 0;
    Py_XDECREF(flushed);
  }
  detail::dropReference(stream);
  return made;
}

// Python's own report of the pending error under `callable` (PyErr_WriteUnraisable's steps),
// through the script's hook when it set one.
void writeUnraisable(PyObject* callable) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // A reference of our own: the script may set another hook while the report is made.
  PyObject* const hook = PySys_GetObject("unraisablehook");
  Py_XINCREF(hook);
  PyObject* const argsType =
      kReportMadeHere && textBufferType != nullptr && isPythonsOwnHook(hook)
          ? unraisableHookArgsType
          : nullptr;
  // A call on a thread of the script's with nothing to show for the callable: Python takes the
  // traceback from that thread's frame.
  PyFrameObject* const frame = argsType != nullptr && traceback == nullptr
                                   ? PyThreadState_GetFrame(PyThreadState_Get())
                                   : nullptr;
  PyObject* args = nullptr;
  if (argsType != nullptr && frame == nullptr) {
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && PyTraceBack_Check(traceback) &&
        PyException_SetTraceback(value, traceback) < 0) {
      PyErr_Clear();
    }
    PyObject* const fields = Py_BuildValue("(OOOOO)", type, value ? value : Py_None,
                                           traceback ? traceback : Py_None, Py_None, callable);
    args = fields == nullptr ? nullptr : PyObject_CallFunctionObjArgs(argsType, fields, nullptr);
    Py_XDECREF(fields);
    PyErr_Clear();
  }
  Py_XDECREF(frame);
  if (args == nullptr) {
    Py_XDECREF(hook);
    PyErr_Restore(type, value, traceback);
    PyErr_WriteUnraisable(callable);
    return;
  }
  const char* failure = nullptr;
  PyObject* failedIn = nullptr;
  if (PySys_Audit("sys.unraisablehook", "OO", hook, args) < 0) {
    failure = "Exception ignored in audit hook";
  } else if (reportAsDefaultHook(type, value, traceback, nullptr, callable) < 0) {
    failure = "Exception ignored in sys.unraisablehook";
    failedIn = hook;
  }
  if (failure != nullptr) {
    // Python's own words for a hook that failed, written once more, whatever comes of it.
    PyObject *failedType, *failedValue, *failedTraceback;
    PyErr_Fetch(&failedType, &failedValue, &failedTraceback);
    PyObject* const message = PyUnicode_FromString(failure);
    reportAsDefaultHook(failedType, failedValue, failedTraceback, message, failedIn);
    PyErr_Clear();
    Py_XDECREF(message);
    Py_XDECREF(failedType);
    Py_XDECREF(failedValue);
    Py_XDECREF(failedTraceback);
  }
  Py_DECREF(args);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  Py_DECREF(hook);
}
}  // namespace

void prepareReports() {
  if (textBufferType == nullptr) textBufferType = findTextBufferType();
  if (unraisableHookArgsType == nullptr) unraisableHookArgsType = findUnraisableHookArgsType();
}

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
