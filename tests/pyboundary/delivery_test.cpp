#include "pyboundary/delivery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pyboundary/owned_reference.h"
#include "tests/support/embedded_python.h"
#include "tests/support/log_capture.h"

namespace {

namespace py = pybind11;

class DeliveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pymodule_test::startInterpreter(); }
  void SetUp() override {
    py::exec(R"(
import sys
reports = []
def hook(report):
    reports.append((type(report.exc_value).__name__, str(report.exc_value), report.object))
saved_hook = sys.unraisablehook
sys.unraisablehook = hook
calls = []
def raising(value):
    calls.append(value)
    if value % 2:
        raise ValueError(f"odd {value}")
)",
             scope_);
  }
  void TearDown() override {
    py::module_::import("sys").attr("unraisablehook") = scope_["saved_hook"];
  }

  py::dict scope_;
};

// One delivery thread, three kinds of outcome in a row: the script's exception goes to
// sys.unraisablehook naming its callable, our own error is logged under the delivery's name,
// and neither stops the deliveries after it nor leaves the lock held.
TEST_F(DeliveryTest, ErrorsAreReportedOnceAndDeliveryGoesOn) {
  auto callable = std::make_shared<pyboundary::OwnedReference>(scope_["raising"]);
  testsupport::LogCapture log("GKStdFile");
  std::vector<bool> delivered;
  bool heldBetween = false;
  std::thread deliverer([&] {
    for (int value = 0; value < 4; ++value) {
      delivered.push_back(
          pyboundary::deliverToPython("Probe::push", *callable, [&](py::handle call) {
            if (value == 2) throw std::runtime_error("not a document");
            call(value);
          }));
      heldBetween = heldBetween || PyGILState_Check() != 0;
    }
  });
  {
    py::gil_scoped_release release;
    deliverer.join();
  }
  EXPECT_EQ(delivered, (std::vector<bool>{true, false, false, false}));
  EXPECT_FALSE(heldBetween);
  EXPECT_EQ(py::repr(scope_["calls"]).cast<std::string>(), "[0, 1, 3]");
  py::list reports = scope_["reports"];
  ASSERT_EQ(reports.size(), 2u);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    py::tuple report = reports[i];
    EXPECT_EQ(report[0].cast<std::string>(), "ValueError");
    EXPECT_EQ(report[1].cast<std::string>(), i == 0 ? "odd 1" : "odd 3");
    EXPECT_EQ(py::object(report[2]).ptr(), py::object(scope_["raising"]).ptr());
  }
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"[0] [Probe::push] push dropped: error: not a document"});
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

// With Python's own hook, a report of many lines (frames by turns in two functions, which it does
// not fold) reaches a line-buffered sys.stderr in one write, not one a line: a finalising
// interpreter aborts when it finds a thread it stopped inside one of those writes. The stream is
// buffered by lines again afterwards.
TEST_F(DeliveryTest, ReportOfManyLinesIsOneWrite) {
  py::exec(R"(
import io
class Counted(io.RawIOBase):
    def __init__(self):
        self.writes = []
    def writable(self):
        return True
    def write(self, data):
        self.writes.append(bytes(data))
        return len(data)
raw = Counted()
stream = io.TextIOWrapper(io.BufferedWriter(raw), encoding="utf-8", line_buffering=True)
def deep(depth):
    if depth == 0:
        raise ValueError("deep")
    deeper(depth - 1)
def deeper(depth):
    deep(depth)
def raising_deep(value):
    deep(40)
saved_stderr = sys.stderr
sys.stderr = stream
sys.unraisablehook = sys.__unraisablehook__
)",
           scope_);
  auto callable = std::make_shared<pyboundary::OwnedReference>(scope_["raising_deep"]);
  std::thread deliverer([&] {
    pyboundary::deliverToPython("Probe::push", *callable, [](py::handle call) { call(0); });
  });
  {
    py::gil_scoped_release release;
    deliverer.join();
  }
  py::exec("sys.stderr = saved_stderr", scope_);
  py::list writes = py::eval("raw.writes", scope_);
  ASSERT_EQ(writes.size(), 1u);
  const std::string report = writes[0].cast<std::string>();
  EXPECT_EQ(report.rfind("Exception ignored in: <function raising_deep at 0x", 0), 0u) << report;
  EXPECT_EQ(report.substr(report.size() - 17), "ValueError: deep\n");
  EXPECT_EQ(py::eval("r.count('File \"<string>\"')", py::dict(py::arg("r") = report)).cast<int>(),
            82);
  EXPECT_TRUE(py::eval("stream.line_buffering", scope_).cast<bool>());
}

// Once the gate is closed nothing is delivered, and a reference dropped then is left to the
// interpreter rather than given back without it.
TEST_F(DeliveryTest, NothingCrossesAClosedGate) {
  py::object object = py::list();
  const long references = pymodule_test::refCount(object);
  auto owned = std::make_unique<pyboundary::OwnedReference>(object);
  bool ran = false;
  pyboundary::markInterpreterFinalising(true);
  std::thread([&] {
    ran = pyboundary::deliverToPython("Probe::push", *owned, [&](py::handle) { ran = true; });
    owned.reset();
  }).join();
  pyboundary::markInterpreterFinalising(false);
  EXPECT_FALSE(ran);
  EXPECT_EQ(pymodule_test::refCount(object), references + 1);
  Py_DECREF(object.ptr());  // the leaked one, so the object goes with the test
}

// The client's object lets go of what its client holds (the collector found it unreachable):
// each reference is given back at once, a delivery then calls nothing, and the holders go
// later without giving anything back twice. The collector sees exactly the references held.
TEST_F(DeliveryTest, CallablesLetGoByTheirObjectAreNotCalled) {
  py::object first = py::list();
  py::object second = py::list();
  const long firstCount = pymodule_test::refCount(first);
  const long secondCount = pymodule_test::refCount(second);
  auto held = std::make_shared<pyboundary::HeldReferences>();
  auto owned = std::make_unique<pyboundary::OwnedReference>(first, held);
  auto other = std::make_unique<pyboundary::OwnedReference>(second, held);
  auto unheld = std::make_unique<pyboundary::OwnedReference>(second);
  std::vector<PyObject*> visited;
  held->visit(
      [](PyObject* object, void* seen) {
        static_cast<std::vector<PyObject*>*>(seen)->push_back(object);
        return 0;
      },
      &visited);
  std::sort(visited.begin(), visited.end());
  std::vector<PyObject*> expected{first.ptr(), second.ptr()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(visited, expected);

  other.reset();
  held->clear();
  EXPECT_EQ(pymodule_test::refCount(first), firstCount);
  EXPECT_EQ(pymodule_test::refCount(second), secondCount + 1);  // the unheld one's
  bool ran = false;
  bool delivered = true;
  std::thread deliverer([&] {
    delivered = pyboundary::deliverToPython("Probe::push", *owned, [&](py::handle) { ran = true; });
  });
  {
    py::gil_scoped_release release;
    deliverer.join();
  }
  EXPECT_FALSE(ran);
  EXPECT_FALSE(delivered);
  owned.reset();
  unheld.reset();
  EXPECT_EQ(pymodule_test::refCount(first), firstCount);
  EXPECT_EQ(pymodule_test::refCount(second), secondCount);
}

}  // namespace
