#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "pymodule_data/tesora_module_body.h"
#include "tests/pymodule_data/embedded_python.h"
#include "utils/gk_error.h"
#include "utils/python_module_init.h"

namespace {

namespace py = pybind11;

class ModuleInitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pymodule_test::startInterpreter(); }

  // The pending error, taken; its message and, when chained, its cause's.
  static py::error_already_set takeError() {
    EXPECT_NE(PyErr_Occurred(), nullptr);
    return py::error_already_set();
  }
};

TEST_F(ModuleInitTest, VersionMismatchNamesBothVersions) {
  const std::string running = "3.10.12 (main, Nov 20 2023, 15:14:05) [GCC 11.4.0]";
  ASSERT_FALSE(utils::checkInterpreterVersion(running.c_str()));
  py::error_already_set error = takeError();
  EXPECT_TRUE(error.matches(PyExc_ImportError));
  EXPECT_EQ(std::string(py::str(error.value())),
            std::string("Python version mismatch: module was compiled for Python ") +
                utils::kBuiltPythonVersion +
                ", but the interpreter version is incompatible: " + running + ".");
  EXPECT_TRUE(utils::checkInterpreterVersion(Py_GetVersion()));
}

TEST_F(ModuleInitTest, FailingBodyBecomesImportError) {
  static PyModuleDef pythonErrorDef;
  PyObject* module = utils::initExtensionModule("probe_python", &pythonErrorDef, [](auto&) {
    PyErr_SetString(PyExc_KeyError, "missing");
    throw py::error_already_set();
  });
  EXPECT_EQ(module, nullptr);
  py::error_already_set chained = takeError();
  EXPECT_TRUE(chained.matches(PyExc_ImportError));
  EXPECT_EQ(std::string(py::str(chained.value())), "initialization failed");
  py::object cause = chained.value().attr("__cause__");
  EXPECT_TRUE(PyErr_GivenExceptionMatches(cause.ptr(), PyExc_KeyError));
  EXPECT_EQ(py::object(chained.value().attr("__context__")).ptr(), cause.ptr());

  static PyModuleDef cppErrorDef;
  module = utils::initExtensionModule("probe_cpp", &cppErrorDef,
                                      [](auto&) { throw std::runtime_error("no engine"); });
  EXPECT_EQ(module, nullptr);
  py::error_already_set plain = takeError();
  EXPECT_TRUE(plain.matches(PyExc_ImportError));
  EXPECT_EQ(std::string(py::str(plain.value())), "no engine");
  EXPECT_TRUE(plain.value().attr("__cause__").is_none());
}

TEST_F(ModuleInitTest, ModuleErrorsReachPythonWithTheirTexts) {
  static PyModuleDef def;
  auto module = py::reinterpret_steal<py::module_>(
      utils::initExtensionModule("Tesora", &def, pymodule_data::defineTesoraModule));
  ASSERT_TRUE(module);
  module.def("fail", [] { throw utils::GKError(200003, "timeout"); });
  py::dict scope;
  scope["Tesora"] = module;
  py::exec(R"(
errors = []
for call in (lambda: Tesora.fail(), lambda: Tesora.Tesora().get_sector_list()):
    try:
        call()
    except Exception as e:
        errors.append((type(e).__name__, str(e)))
)",
           scope);
  EXPECT_EQ(py::repr(scope["errors"]).cast<std::string>(),
            "[('RuntimeError', '{ \"ErrorID\" : 200003, \"ErrorMsg\" : \"timeout\" }'), "
            "('RuntimeError', '{ \"ErrorID\" : 200000, \"ErrorMsg\" : \"未建立连接\" }')]");
}

}  // namespace
