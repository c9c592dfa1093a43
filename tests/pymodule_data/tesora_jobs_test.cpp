#include "pymodule_data/tesora_jobs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "bson/bsonobjbuilder.h"
#include "pymodule_data/tesora_object.h"
#include "tests/support/embedded_python.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace {

namespace py = pybind11;
using pymodule_data::CallbackArgument;

// The pushes that reach a job's progress or an external response, emitted as the connection's
// handler emits them, with a receiver that notes what it gets and raises on "raise".
class TesoraJobsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pymodule_test::startInterpreter(); }
  void SetUp() override {
    py::exec(R"(
import sys
reports, calls = [], []
def hook(report):
    reports.append((type(report.exc_value).__name__, report.object.__name__))
saved_hook = sys.unraisablehook
sys.unraisablehook = hook
def receiver(*arguments):
    calls.append(arguments)
    if arguments[0] == "raise":
        raise ValueError("the script's own")
)",
             scope_);
    ASSERT_EQ(object_.client->init(), 0);
  }
  void TearDown() override {
    py::module_::import("sys").attr("unraisablehook") = scope_["saved_hook"];
  }

  CallbackArgument receiver() { return CallbackArgument{scope_["receiver"]}; }

  // Emits the pushes, then one to a response receiver that always stays, and waits for that one
  // without the interpreter lock: the job-progress thread needs it.
  void deliver(const std::function<void()>& emit) {
    py::exec("fenced = []\ndef fence(*arguments): fenced.append(1)", scope_);
    pymodule_data::jobs::registerExternalRespCallback(object_, kFence,
                                                      CallbackArgument{scope_["fence"]});
    emit();
    object_.client->pushExternalRespSignal(kFence, "t", bson::BSONObj(), bson::BSONObj(), {});
    py::gil_scoped_release unlocked;
    ASSERT_TRUE(testsupport::eventually([&] {
      py::gil_scoped_acquire locked;
      return py::len(scope_["fenced"]) == 1;
    }));
  }

  static constexpr int64_t kFence = 999;
  py::dict scope_;
  pymodule_data::TesoraObject object_;
};

std::string reprOf(py::handle object) { return py::repr(object).cast<std::string>(); }

// Text that is not UTF-8 is ours to fail on: the push is logged as dropped and its entry goes,
// and the hook hears nothing, for the callable never ran. What the callable raises is its own:
// the hook hears it, naming the callable, and nothing is logged.
TEST_F(TesoraJobsTest, OurConversionFailuresAreLoggedAndWhatTheCallableRaisesIsReported) {
  const std::string notUtf8 = "\xff";
  const std::string decodeError =
      "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 0: invalid start "
      "byte";
  bson::BSONObjBuilder name;
  name.append(notUtf8, 1);
  bson::BSONObjBuilder text;
  text.append("s", notUtf8);
  const bson::BSONObj badName = name.obj();
  const bson::BSONObj badText = text.obj();
  se::Tesora& client = *object_.client;
  struct Case {
    const char* name;
    std::function<void()> emit;
    std::string logged;   // the WARN line, or empty
    const char* reports;  // what the hook heard
    const char* calls;    // the first argument of each call, the good pushes' included
  };
  const Case kCases[] = {
      {"response type", [&] { client.pushExternalRespSignal(5, notUtf8, {}, {}, {}); },
       "[0] [Tesora::onExternalResp] push dropped: error: " + decodeError, "[]", "[{}]"},
      {"progress name", [&] { client.pushJobProgressSignal(1, badName, {}); },
       "[0] [Tesora::onJobProgress] push dropped: error: " + decodeError, "[]", "['after']"},
      {"progress text", [&] { client.pushJobProgressSignal(1, badText, {}); },
       "[0] [Tesora::onJobProgress] push dropped: error: " + decodeError, "[]", "['after']"},
      {"raising response", [&] { client.pushExternalRespSignal(5, "raise", {}, {}, {}); }, "",
       "[('ValueError', 'receiver')]", "['raise', {}]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    py::exec("reports.clear()\ncalls.clear()", scope_);
    // Job 1, whose request found no session: its receiver stays stored.
    client.jobCounter = 0;
    EXPECT_THROW(pymodule_data::jobs::supplyHistoryData2(object_, {}, "", "", "", receiver()),
                 std::exception);
    pymodule_data::jobs::registerExternalRespCallback(object_, 5, receiver());
    testsupport::LogCapture log("GKStdFile");
    deliver([&] {
      c.emit();
      // The entry that failed is gone; the other one still hears its push.
      client.pushExternalRespSignal(5, "after", {}, {}, {});
      client.pushJobProgressSignal(1, bson::BSONObj(), {});
    });
    EXPECT_EQ(log.messages(),
              c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
    EXPECT_EQ(reprOf(scope_["reports"]), c.reports);
    EXPECT_EQ(py::eval("repr([call[0] for call in calls])", scope_).cast<std::string>(), c.calls);
  }
}

}  // namespace
