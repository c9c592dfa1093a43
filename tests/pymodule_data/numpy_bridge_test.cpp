/*
 * Tests the bridge that hands packed rows to a Python callable set by register_create_nparray,
 * which builds the numpy array. registerCreateNparray stores the callable in createNumpyArrayFunc,
 * and createNumpyArray calls it with shape, dtype, owner capsule and item size. Registering None
 * clears the stored callable, and TearDown does that after each test so no callable carries into
 * the next. The last test packs real rows and uses the numpy_reference callable to show that the
 * array views the packed bytes and keeps the capsule, and so the buffer, alive.
 */
#include "pymodule_data/numpy_bridge.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pymodule_data/field_table.h"
#include "tests/support/embedded_python.h"

namespace pymodule_data {
namespace {

namespace py = pybind11;
using namespace pybind11::literals;

class NumpyBridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pymodule_test::startInterpreter(); }
  void TearDown() override { registerCreateNparray(Py_None); }

  // Runs Python code in a fresh namespace that can call register_create_nparray.
  py::dict run(const char* code) {
    py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    // Wraps registerCreateNparray so Python code, a __del__ included, can register a callable.
    scope["register"] =
        py::cpp_function([](const py::object& func) { return registerCreateNparray(func.ptr()); });
    py::exec(code, scope);
    return scope;
  }
};

TEST_F(NumpyBridgeTest, CallableReceivesTheFourObjectsAsGiven) {
  py::dict scope = run(R"(
calls = []
def record(*args):
    calls.append(args)
    return "made"
)");
  ASSERT_TRUE(registerCreateNparray(scope["record"].ptr()));
  py::tuple shape = py::make_tuple(3);
  py::list dtype;
  dtype.append(py::make_tuple("time", "<i8"));
  py::capsule capsule(new int(0), [](void* p) { delete static_cast<int*>(p); });

  // An item size of 2^33 checks that sizes above 32 bits arrive as an exact Python int.
  py::object made = createNumpyArray(shape.ptr(), dtype.ptr(), capsule.ptr(), uint64_t{1} << 33);
  EXPECT_EQ(made.cast<std::string>(), "made");
  // A string_view dtype arrives as a str of its full length, embedded NUL included, so its length
  // is never taken by strlen.
  createNumpyArray(shape.ptr(), std::string_view("<f8\0x", 5), capsule.ptr(), 8);

  py::list calls = scope["calls"];
  ASSERT_EQ(calls.size(), 2u);
  py::tuple first = calls[0];
  ASSERT_EQ(first.size(), 4u);
  // The callable gets the very objects passed, checked by identity.
  EXPECT_EQ(py::object(first[0]).ptr(), shape.ptr());
  EXPECT_EQ(py::object(first[1]).ptr(), dtype.ptr());
  EXPECT_EQ(py::object(first[2]).ptr(), capsule.ptr());
  EXPECT_TRUE(PyLong_CheckExact(first[3].ptr()));
  EXPECT_EQ(first[3].cast<uint64_t>(), uint64_t{1} << 33);
  py::tuple second = calls[1];
  EXPECT_TRUE(PyUnicode_CheckExact(second[1].ptr()));
  EXPECT_EQ(second[1].cast<std::string>(), std::string("<f8\0x", 5));
}

TEST_F(NumpyBridgeTest, ResultsAndErrorsOfTheCallablePassThrough) {
  py::dict scope = run(R"(
def give_none(*args):
    return None
def fail(*args):
    raise ValueError("no array")
)");
  py::tuple shape = py::make_tuple(0);
  ASSERT_TRUE(registerCreateNparray(scope["give_none"].ptr()));
  // A None result is returned as it is, not treated as a failure.
  EXPECT_TRUE(createNumpyArray(shape.ptr(), "<f8", Py_None, 8).is_none());

  ASSERT_TRUE(registerCreateNparray(scope["fail"].ptr()));
  try {
    createNumpyArray(shape.ptr(), "<f8", Py_None, 8);
    ADD_FAILURE() << "no exception";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_ValueError));
    EXPECT_EQ(std::string(py::str(e.value())), "no array");
  }
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST_F(NumpyBridgeTest, NothingRegisteredRaisesAndLeavesNoErrorPending) {
  py::dict scope = run("def make(*args):\n    return 1\n");
  ASSERT_TRUE(registerCreateNparray(scope["make"].ptr()));
  // Registering None returns false and leaves createNumpyArrayFunc null.
  EXPECT_FALSE(registerCreateNparray(Py_None));
  EXPECT_EQ(createNumpyArrayFunc, nullptr);
  py::tuple shape = py::make_tuple(0);
  try {
    createNumpyArray(shape.ptr(), "<f8", Py_None, 8);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Please register createNumpyArrayFunc by register_create_nparray!");
  }
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST_F(NumpyBridgeTest, ACallableDroppedByRegistrationMayRegisterAgain) {
  // Dropping the old callable runs its destructor, which registers once more: that
  // registration comes last and must win, and no reference may be dropped twice.
  py::dict scope = run(R"(
import sys
class Last:
    def __call__(self, *args):
        return "last"
last = Last()
class Leaving:
    def __call__(self, *args):
        return "leaving"
    def __del__(self):
        register(last)
def replacement(*args):
    return "replacement"
register(Leaving())
)");
  // Counts are taken first: the registry ends holding one reference to last, so last ends one
  // higher, while replacement, displaced during the nested registration, ends where it began.
  const long lastCount = pymodule_test::refCount(scope["last"]);
  const long replacementCount = pymodule_test::refCount(scope["replacement"]);
  EXPECT_TRUE(registerCreateNparray(scope["replacement"].ptr()));
  EXPECT_EQ(createNumpyArrayFunc, scope["last"].ptr());
  EXPECT_EQ(pymodule_test::refCount(scope["last"]), lastCount + 1);
  EXPECT_EQ(pymodule_test::refCount(scope["replacement"]), replacementCount);
}

// A packed buffer as the packers hand it over: the capsule owns it and releases its "O" slots.
struct Packed {
  const FieldTable* table;
  std::size_t rows;
  std::vector<std::byte> bytes;
  bool* freed;
  // Releases each "O" slot row by row at the running offsets the packers use, then sets freed so
  // the test sees when the capsule died.
  ~Packed() {
    for (std::size_t r = 0; r < rows; ++r) {
      std::byte* row = bytes.data() + r * table->rowSize();
      for (const auto& field : *table) {
        field.release(row);
        row += field.itemSize;
      }
    }
    *freed = true;
  }
};

py::capsule ownerOf(Packed* packed) {
  // The capsule's pointer is the bytes the callable views; its context carries the Packed so the
  // destructor can delete it and so release the slots.
  PyObject* capsule = PyCapsule_New(packed->bytes.data(), nullptr, [](PyObject* self) {
    delete static_cast<Packed*>(PyCapsule_GetContext(self));
  });
  PyCapsule_SetContext(capsule, packed);
  // PyCapsule_New returns a new reference, so it is stolen rather than borrowed.
  return py::reinterpret_steal<py::capsule>(capsule);
}

TEST_F(NumpyBridgeTest, ReferenceCallableViewsThePackedRowsAndKeepsTheCapsule) {
  py::object reference = py::module_::import("numpy_reference").attr("create_nparray");
  ASSERT_TRUE(registerCreateNparray(reference.ptr()));

  const FieldTable& table = fieldTable<quoter::LevelThousandData>();
  bool freed = false;
  // Two LevelThousandData rows of 40 bytes each: one from a record, one packed from null.
  auto* packed = new Packed{&table, 2, std::vector<std::byte>(2 * table.rowSize()), &freed};
  auto book = std::make_shared<quoter::LevelThousandData>();
  book->time = 42;
  book->bidVolume = {-3, 4};
  // Unset vectors pack as empty lists; the null record's row holds null pointers, which tolist
  // shows as None.
  table.packRow(packed->bytes.data(), book.get());
  table.packRow(packed->bytes.data() + table.rowSize(), nullptr);
  py::list dtype;
  for (const auto& field : table) dtype.append(py::make_tuple(field.name, field.dtype));

  py::object array;
  {
    py::capsule capsule = ownerOf(packed);
    // The capsule handle ends with this block; only the array's reference keeps the Packed alive.
    array = createNumpyArray(py::make_tuple(2).ptr(), dtype.ptr(), capsule.ptr(), table.rowSize());
  }
  EXPECT_FALSE(freed) << "the array keeps the capsule";
  EXPECT_EQ(py::repr(array.attr("dtype").attr("descr")).cast<std::string>(),
            "[('time', '<i8'), ('bidPrice', '|O'), ('bidVolume', '|O'), ('offPrice', '|O'), "
            "('offVolume', '|O')]");
  EXPECT_EQ(py::repr(array.attr("tolist")()).cast<std::string>(),
            "[(42, [], [-3, 4], [], []), (0, None, None, None, None)]");
  // Dropping the last reference to the array frees the capsule and runs ~Packed.
  array = py::none();
  EXPECT_TRUE(freed);

  // Empty results: no fields at all, or no rows in either dimension.
  struct Case {
    py::object dtype;
    py::tuple shape;
    uint64_t itemSize;
  };
  const Case kCases[] = {{py::list(), py::make_tuple(0), 0},
                         {py::list(), py::make_tuple(0, 0), 0},
                         {py::str("<f8"), py::make_tuple(0, 0), 8}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(py::repr(c.shape).cast<std::string>());
    // PyCapsule_New needs a non-null pointer; no bytes are read through it, since these shapes
    // hold no rows.
    static char placeholder;
    auto capsule =
        py::reinterpret_steal<py::capsule>(PyCapsule_New(&placeholder, nullptr, nullptr));
    py::object empty = createNumpyArray(c.shape.ptr(), c.dtype.ptr(), capsule.ptr(), c.itemSize);
    EXPECT_TRUE(py::object(empty.attr("shape")).equal(c.shape));
    EXPECT_EQ(empty.attr("size").cast<int>(), 0);
  }
}

}  // namespace
}  // namespace pymodule_data
