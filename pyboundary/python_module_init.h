#pragma once

// Entry-point plumbing shared by the two extension modules. Header-only: the test-only probe
// module uses it without linking this library.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <exception>

#include "pyboundary/interpreter_version.h"

#define TESORA_STRINGIFY_(x) #x
#define TESORA_STRINGIFY(x) TESORA_STRINGIFY_(x)

namespace pyboundary {

// "3.11" for a build against Python 3.11; taken from the headers, never written out.
inline constexpr const char kBuiltPythonVersion[] =
    TESORA_STRINGIFY(PY_MAJOR_VERSION) "." TESORA_STRINGIFY(PY_MINOR_VERSION);

// Sets ImportError and returns false when this interpreter is not the one the build is for.
inline bool checkInterpreterVersion(const char* running = Py_GetVersion()) {
  if (interpreterVersionMatches(kBuiltPythonVersion, running)) return true;
  PyErr_Format(PyExc_ImportError,
               "Python version mismatch: module was compiled for Python %s, "
               "but the interpreter version is incompatible: %s.",
               kBuiltPythonVersion, running);
  return false;
}

// Runs the version check, then creates the module and lets `define` register its contents.
// Errors while registering become the import's exception instead of a crash: a Python error
// as the cause of ImportError "initialization failed", any other as ImportError with its text.
template <typename Define>
PyObject* initExtensionModule(const char* name, PyModuleDef* def, Define define) {
  if (!checkInterpreterVersion()) return nullptr;
  try {
    auto module = pybind11::module_::create_extension_module(name, nullptr, def);
    define(module);
    return module.release().ptr();
  } catch (pybind11::error_already_set& e) {
    pybind11::raise_from(e, PyExc_ImportError, "initialization failed");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return nullptr;
}

}  // namespace pyboundary
