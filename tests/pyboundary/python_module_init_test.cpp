/*
 * Checks the import guards of an extension module, run inside an interpreter started once for the
 * suite. The guards are the major.minor match between the Python a module was built for and the
 * running one, the ImportError raised on a mismatch, and the ImportError that a failing module
 * body becomes. Each failure case reads the pending Python error back through pybind11.
 */
#include "pyboundary/python_module_init.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tests/support/embedded_python.h"

namespace {

namespace py = pybind11;

TEST(InterpreterVersion, MatchesMajorMinorOnly) {
  struct Case {
    const char* built;
    const char* running;
    bool matches;
  };
  // A running version matches only when its leading major.minor equals the built one as whole
  // numbers. "3.110.0" and built "3.1" against "3.11.0" fail, because a prefix is not enough, and
  // an empty running string never matches.
  const Case kCases[] = {
      {"3.11", "3.11.7 (main, Jan 1 2024)", true},
      {"3.11", "3.11", true},
      {"3.11", "3.110.0", false},
      {"3.11", "3.10.4", false},
      {"3.1", "3.11.0", false},
      {"3.9", "3.9.18", true},
      {"3.11", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.built) + " vs " + c.running);
    EXPECT_EQ(pyboundary::interpreterVersionMatches(c.built, c.running), c.matches);
  }
}

class ModuleInitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pymodule_test::startInterpreter(); }

  // The pending error, taken; its message and, when chained, its cause's.
  static py::error_already_set takeError() {
    // There must be a pending error. Building error_already_set takes it and clears the
    // interpreter's error indicator, so the next case starts clean.
    EXPECT_NE(PyErr_Occurred(), nullptr);
    return py::error_already_set();
  }
};

TEST_F(ModuleInitTest, VersionMismatchNamesBothVersions) {
  const std::string running = "3.10.12 (main, Nov 20 2023, 15:14:05) [GCC 11.4.0]";
  ASSERT_FALSE(pyboundary::checkInterpreterVersion(running.c_str()));
  py::error_already_set error = takeError();
  EXPECT_TRUE(error.matches(PyExc_ImportError));
  EXPECT_EQ(std::string(py::str(error.value())),
            std::string("Python version mismatch: module was compiled for Python ") +
                pyboundary::kBuiltPythonVersion +
                ", but the interpreter version is incompatible: " + running + ".");
  // The interpreter the test runs in passes against the built version.
  EXPECT_TRUE(pyboundary::checkInterpreterVersion(Py_GetVersion()));
}

TEST_F(ModuleInitTest, FailingBodyBecomesImportError) {
  static PyModuleDef pythonErrorDef;
  PyObject* module = pyboundary::initExtensionModule("probe_python", &pythonErrorDef, [](auto&) {
    PyErr_SetString(PyExc_KeyError, "missing");
    throw py::error_already_set();
  });
  EXPECT_EQ(module, nullptr);
  py::error_already_set chained = takeError();
  EXPECT_TRUE(chained.matches(PyExc_ImportError));
  // A Python exception raised in the body is wrapped. It becomes both the cause and the context of
  // a generic "initialization failed" ImportError.
  EXPECT_EQ(std::string(py::str(chained.value())), "initialization failed");
  py::object cause = chained.value().attr("__cause__");
  EXPECT_TRUE(PyErr_GivenExceptionMatches(cause.ptr(), PyExc_KeyError));
  EXPECT_EQ(py::object(chained.value().attr("__context__")).ptr(), cause.ptr());

  static PyModuleDef cppErrorDef;
  module = pyboundary::initExtensionModule("probe_cpp", &cppErrorDef,
                                           [](auto&) { throw std::runtime_error("no engine"); });
  EXPECT_EQ(module, nullptr);
  py::error_already_set plain = takeError();
  EXPECT_TRUE(plain.matches(PyExc_ImportError));
  // A C++ exception's message becomes the ImportError text itself, and no cause is chained.
  EXPECT_EQ(std::string(py::str(plain.value())), "no engine");
  EXPECT_TRUE(plain.value().attr("__cause__").is_none());
}

}  // namespace
