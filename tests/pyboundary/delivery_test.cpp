#include "pyboundary/delivery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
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
  static void SetUpTestSuite() {
    pymodule_test::startInterpreter();
    pyboundary::prepareReports();
  }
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

// The report of what a callable raised, where the script kept Python's own hook, made by the
// delivery and by Python itself on a plain thread: the raw writes that reach a line-buffered
// sys.stderr, and the stream's settings at each of them.
class ReportTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    py::exec(R"(
import io
class Counted(io.RawIOBase):
    def __init__(self):
        self.writes = []
        self.settings = set()
        self.refusals = 0
    def writable(self):
        return True
    def write(self, data):
        self.settings.add((stream.line_buffering, stream.write_through))
        if self.refusals:
            self.refusals -= 1
            raise OSError("the stream refused")
        self.writes.append(bytes(data))
        return len(data)
saved_stderr = sys.stderr
sys.unraisablehook = sys.__unraisablehook__
)",
             scope_);
  }
  void TearDown() override {
    py::exec("sys.stderr = saved_stderr", scope_);
    DeliveryTest::TearDown();
  }

  // What reaches a fresh stream while `report` runs on a thread of its own, its first
  // `refusals` raw writes failing.
  py::object writesOf(const std::function<void()>& report, int refusals = 0) {
    py::exec(R"(
raw = Counted()
stream = io.TextIOWrapper(io.BufferedWriter(raw), encoding="utf-8", line_buffering=True)
sys.stderr = stream
)",
             scope_);
    scope_["raw"].attr("refusals") = refusals;
    std::thread reporter(report);
    {
      py::gil_scoped_release release;
      reporter.join();
    }
    py::exec("sys.stderr = saved_stderr", scope_);
    return scope_["raw"];
  }
  py::object delivered(const py::object& callable, int refusals = 0) {
    pyboundary::OwnedReference owned(callable);
    return writesOf(
        [&] {
          pyboundary::deliverToPython("Probe::push", owned, [](py::handle call) { call(0); });
        },
        refusals);
  }
  py::object reportedByPython(const py::object& callable) {
    return writesOf([&] {
      py::gil_scoped_acquire locked;
      PyObject* const result = PyObject_CallFunction(callable.ptr(), "i", 0);
      EXPECT_EQ(result, nullptr);
      PyErr_WriteUnraisable(callable.ptr());
    });
  }
  static std::string text(const py::object& raw) {
    return py::bytes(py::bytes("").attr("join")(raw.attr("writes"))).cast<std::string>();
  }
  static std::size_t writes(const py::object& raw) { return py::len(raw.attr("writes")); }
  static std::string settings(const py::object& raw) {
    return py::repr(raw.attr("settings")).cast<std::string>();
  }
};

// Byte for byte Python's own text, whatever the report holds (a long traceback, which it does
// not fold; names of classes in the main script or nested; a repr or str that fails; no
// traceback at all), in one write, with the stream as the script left it: a finalising
// interpreter aborts when it finds a thread it stopped inside one of many writes.
TEST_F(ReportTest, IsPythonsOwnTextInOneWrite) {
  struct Case {
    const char* name;
    const char* source;
  };
  const Case kCases[] = {
      {"deep", R"(
def deep(depth):
    if depth == 0:
        raise ValueError("deep")
    deeper(depth - 1)
def deeper(depth):
    deep(depth)
def callable(value):
    deep(40)
)"},
      {"classes", R"(
__name__ = "__main__"
class Outer:
    class Inner(Exception):
        pass
class Elsewhere(Exception):
    pass
Elsewhere.__module__ = "strategies"
def callable(value):
    try:
        raise Elsewhere("first")
    except Elsewhere as e:
        raise Outer.Inner("second") from e
)"},
      {"failing repr and str", R"(
class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no str")
class Callable:
    def __repr__(self):
        raise RuntimeError("no repr")
    def __call__(self, value):
        raise Unprintable()
callable = Callable()
)"},
      {"empty", R"(
def callable(value):
    raise KeyError()
)"},
      {"no traceback", "callable = bytes.fromhex"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    py::exec(c.source, scope_);
    const py::object callable = scope_["callable"];
    const py::object ours = delivered(callable);
    const py::object own = reportedByPython(callable);
    EXPECT_EQ(text(ours), text(own));
    EXPECT_GT(writes(own), 1u);
    EXPECT_EQ(writes(ours), 1u);
    EXPECT_EQ(settings(ours), "{(True, False)}");
  }
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

// The script's audit hooks hear the report as they hear Python's own, with Python's own
// argument; one that refuses it gets Python's own words. A stream that refuses the report gets
// Python's words for a hook that failed, and the report still comes out whole.
TEST_F(ReportTest, AuditHooksAndFailuresAreMetAsPythonMeetsThem) {
  py::exec(R"(
import types
if "delivery_audit" not in sys.modules:
    # An audit hook stays for the process: it acts only while a test sets its mode.
    audit = sys.modules["delivery_audit"] = types.ModuleType("delivery_audit")
    audit.mode, audit.heard = None, []
    def hear(event, arguments, audit=audit):
        if event != "sys.unraisablehook" or audit.mode is None:
            return
        if audit.mode == "refuse":
            raise RuntimeError("refused by the audit hook")
        audit.heard.append(arguments)
    sys.addaudithook(hear)
import delivery_audit as audit
def callable(value):
    raise ValueError("heard")
)",
           scope_);
  const py::object callable = scope_["callable"];
  const py::object audit = scope_["audit"];
  audit.attr("mode") = "hear";
  const py::object ours = delivered(callable);
  const py::object own = reportedByPython(callable);
  audit.attr("mode") = py::none();
  EXPECT_EQ(text(ours), text(own));
  const py::list heard = audit.attr("heard");
  ASSERT_EQ(heard.size(), 2u);
  for (const py::handle arguments : heard) {
    const py::object hook = arguments[py::int_(0)];
    const py::object report = arguments[py::int_(1)];
    EXPECT_TRUE(hook.is(py::module_::import("sys").attr("__unraisablehook__")));
    EXPECT_TRUE(py::type::of(report).is(py::type::of(heard[1][py::int_(1)])));
    EXPECT_TRUE(py::object(report.attr("object")).is(callable));
    EXPECT_EQ(py::str(report.attr("exc_value")).cast<std::string>(), "heard");
  }
  heard.attr("clear")();

  audit.attr("mode") = "refuse";
  const py::object oursRefused = delivered(callable);
  const py::object ownRefused = reportedByPython(callable);
  audit.attr("mode") = py::none();
  EXPECT_EQ(text(oursRefused), text(ownRefused));
  EXPECT_EQ(text(oursRefused).rfind("Exception ignored in audit hook:\nTraceback", 0), 0u)
      << text(oursRefused);

  const std::string whole = text(delivered(callable));
  const std::string failed = text(delivered(callable, 1));
  const std::string again =
      "Exception ignored in sys.unraisablehook: <built-in function unraisablehook>\n";
  EXPECT_EQ(failed.rfind(whole + again, 0), 0u) << failed;
  EXPECT_NE(failed.find("OSError: the stream refused\n", whole.size()), std::string::npos)
      << failed;
  EXPECT_EQ(PyErr_Occurred(), nullptr);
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
