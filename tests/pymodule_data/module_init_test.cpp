/*
 * Builds the Tesora extension module through initExtensionModule and runs Python against it to
 * check that C++ errors reach Python as RuntimeError with a JSON text holding ErrorID and
 * ErrorMsg.
 */
#include <gtest/gtest.h>

#include <string>

#include "pyboundary/python_module_init.h"
#include "pymodule_data/tesora_module_body.h"
#include "tests/support/embedded_python.h"
#include "utils/gk_error.h"

namespace {

namespace py = pybind11;

class ModuleInitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pymodule_test::startInterpreter(); }
};

TEST_F(ModuleInitTest, ModuleErrorsReachPythonWithTheirTexts) {
  // Static because the module keeps pointing at its definition after this test returns.
  static PyModuleDef def;
  auto module = py::reinterpret_steal<py::module_>(
      pyboundary::initExtensionModule("Tesora", &def, pymodule_data::defineTesoraModule));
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
  // The second entry comes from get_sector_list on a fresh Tesora object, which the module rejects
  // with code 200000.
  EXPECT_EQ(py::repr(scope["errors"]).cast<std::string>(),
            "[('RuntimeError', '{ \"ErrorID\" : 200003, \"ErrorMsg\" : \"timeout\" }'), "
            "('RuntimeError', '{ \"ErrorID\" : 200000, \"ErrorMsg\" : \"未建立连接\" }')]");
}

}  // namespace
