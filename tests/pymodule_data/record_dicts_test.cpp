/*
 * Checks the functions that turn BSON records into Python dicts. Each record kind has a Layout
 * that gives its keys in order and a Kind for each key. fullRecord gives every element a BSON type
 * other than its kind where it can, so a pass shows the converter coerces values rather than
 * passing the wire type through. Other tests check that each call returns a fresh dict, that the
 * streaming converter agrees with Layout::read plus valuesToDict, that 64-bit extremes survive,
 * how the ETF basket fills a caller's dict, and that failures raise without leaving a Python error
 * set.
 */
#include "pymodule_data/record_dicts.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "bson/assertion_exception.h"
#include "bson/bsonarraybuilder.h"
#include "bson/bsonobjbuilder.h"
#include "tests/support/embedded_python.h"

namespace pymodule_data {
namespace {

namespace py = pybind11;
using se::records::Kind;
using se::records::Layout;

class RecordDictsTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, because the py::dict and py::list objects made below
  // need a live interpreter.
  static void SetUpTestSuite() { pymodule_test::startInterpreter(); }
};

// Every element of the layout present, each of a type other than the key's own kind where the
// rule allows it, so the conversion and not the wire decides the Python type.
bson::BSONObj fullRecord(const Layout& layout) {
  bson::BSONObjBuilder b;
  for (const se::records::Field& f : layout.fields()) {
    switch (f.kind) {
      case Kind::Int64:
      case Kind::Int32:
      case Kind::DateText:
        // Integer and date kinds get 7.9 here, and the test expects 7 back, so the conversion
        // truncates rather than rounds; DateText yields the text "7".
        b.append(f.element, 7.9);
        break;
      case Kind::Double:
        b.append(f.element, std::int32_t{3});
        break;
      case Kind::Text:
        // Non-ASCII UTF-8 checks that the text arrives as the same characters in a Python str.
        b.append(f.element, "文本");
        break;
      case Kind::DoubleList:
      case Kind::Int32List: {
        bson::BSONObjBuilder list;
        // Mixed element types: a double list keeps 1.5 and turns int64 2 into 2.0, while an int
        // list truncates 1.5 to 1 and keeps 2.
        list.append("0", 1.5);
        list.append("1", std::int64_t{2});
        b.appendArray(f.element, list.obj());
        break;
      }
    }
  }
  return b.obj();
}

TEST_F(RecordDictsTest, ConvertersGiveTheirKeysInOrderWithPythonTypesOfTheirKinds) {
  struct Case {
    const char* name;
    py::dict (*convert)(const bson::BSONObj&);
    const Layout* layout;
  };
  const Case kCases[] = {
      {"dividData", dividDataToDict, &se::records::kDividData},
      {"kLineData", kLineDataToDict, &se::records::kKLineData},
      {"levelOrderData", levelOrderDataToDict, &se::records::kLevelOrderData},
      {"orderData", orderDataToDict, &se::records::kOrderData},
      {"quoteAux", quoteAuxToDict, &se::records::kQuoteAux},
      {"quoterAllData", quoterAllDataToDict, &se::records::kQuoterAllData},
      {"quoterDepthData", quoterDepthDataToDict, &se::records::kQuoterDepthData},
      {"transactionCount", transactionCountToDict, &se::records::kTransactionCount},
      {"transactionData", transactionDataToDict, &se::records::kTransactionData},
      {"changeBondInfo", changeBondInfoToDict, &se::records::kChangeBondInfo},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const py::dict dict = c.convert(fullRecord(*c.layout));
    ASSERT_EQ(py::len(dict), c.layout->fields().size());
    std::size_t i = 0;
    // Python dicts keep insertion order, so walking the dict beside fields() by index checks that
    // the converter inserts keys in layout order.
    for (const auto& [key, value] : dict) {
      const se::records::Field& field = c.layout->fields()[i++];
      SCOPED_TRACE(std::string(field.key));
      EXPECT_EQ(key.cast<std::string>(), field.key);
      switch (field.kind) {
        case Kind::Int64:
        case Kind::Int32:
          // CheckExact rejects subclasses such as bool, so the value must be a plain int.
          EXPECT_TRUE(PyLong_CheckExact(value.ptr()));
          EXPECT_EQ(value.cast<int64_t>(), 7);
          break;
        case Kind::Double:
          EXPECT_TRUE(PyFloat_CheckExact(value.ptr()));
          EXPECT_EQ(value.cast<double>(), 3.0);
          break;
        case Kind::Text:
          EXPECT_TRUE(PyUnicode_CheckExact(value.ptr()));
          EXPECT_EQ(value.cast<std::string>(), "文本");
          break;
        case Kind::DateText:
          // For DateText only the text is checked, not its exact Python type.
          EXPECT_EQ(value.cast<std::string>(), "7");
          break;
        case Kind::DoubleList:
        case Kind::Int32List: {
          ASSERT_TRUE(PyList_CheckExact(value.ptr()));
          const auto list = py::reinterpret_borrow<py::list>(value);
          ASSERT_EQ(py::len(list), 2u);
          const bool ints = field.kind == Kind::Int32List;
          for (const auto& item : list) {
            EXPECT_TRUE(ints ? PyLong_CheckExact(item.ptr()) : PyFloat_CheckExact(item.ptr()));
          }
          EXPECT_EQ(list[0].cast<double>(), ints ? 1.0 : 1.5);
          EXPECT_EQ(list[1].cast<double>(), 2.0);
          break;
        }
      }
    }
  }
}

TEST_F(RecordDictsTest, EachDictIsItsOwnAndTrackedWhenItHoldsLists) {
  const bson::BSONObj record = fullRecord(se::records::kQuoterAllData);
  py::dict first = quoterAllDataToDict(record);
  const py::dict expected = quoterAllDataToDict(record);
  // A script may change what it was handed; the next record's dict is not touched by that.
  first["lastPrice"] = py::none();
  first["extra"] = 1;
  PyDict_DelItemString(first.ptr(), "open");
  const py::dict second = quoterAllDataToDict(record);
  EXPECT_TRUE(second.equal(expected));
  // Equal in content but a distinct object.
  EXPECT_FALSE(second.is(expected));
  // Lists make a dict part of possible cycles: the collector must see it.
  EXPECT_TRUE(PyObject_GC_IsTracked(second.ptr()));
}

TEST_F(RecordDictsTest, RecordsReadAsTheyGoMatchRecordsReadWhole) {
  const Layout& layout = se::records::kQuoterAllData;
  bson::BSONObjBuilder list;
  list.append("1", 2.5);
  struct Case {
    const char* what;
    bson::BSONObj doc;
  };
  const Case kCases[] = {
      {"empty", bson::BSONObj()},
      {"sparse, out of order, repeated",
       [&] {
         bson::BSONObjBuilder b;
         b.appendArray("bidVol", list.obj());
         b.append("lastPrice", 3.5);
         b.append("time", std::int64_t{9});
         b.append("lastPrice", 4.5);
         // Repeated lastPrice and a string where a double is due: the streaming reader must treat
         // duplicates and wrong types the same way Layout::read does.
         b.append("open", "not a number");
         return b.obj();
       }()},
      {"every field", fullRecord(layout)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const py::dict asRead = quoterAllDataToDict(c.doc);
    // The reference path decodes the whole record with Layout::read, then builds the dict from
    // those values.
    const py::dict whole = valuesToDict(layout, layout.read(c.doc));
    EXPECT_TRUE(asRead.equal(whole)) << py::repr(asRead).cast<std::string>();
    // Same keys in the same order, each value of the same type.
    const py::list readKeys(asRead.attr("items")());
    const py::list wholeKeys(whole.attr("items")());
    ASSERT_EQ(py::len(readKeys), py::len(wholeKeys));
    for (std::size_t i = 0; i < py::len(readKeys); ++i) {
      const py::tuple a = readKeys[i];
      const py::tuple b = wholeKeys[i];
      EXPECT_TRUE(a[0].equal(b[0]));
      // Equality alone would let 1 == 1.0 pass, so comparing types catches an int where a float is
      // due.
      EXPECT_TRUE(a[1].get_type().is(b[1].get_type())) << a[0].cast<std::string>();
    }
  }
  // A list no element filled is a dict's own, like any other.
  py::dict first = quoterAllDataToDict(bson::BSONObj());
  const py::dict second = quoterAllDataToDict(bson::BSONObj());
  // Appending to first's empty askPrice list must not show up in second's, so an unfilled list
  // field is a new list on each call.
  first["askPrice"].cast<py::list>().append(1);
  EXPECT_EQ(py::len(second["askPrice"]), 0u);
}

TEST_F(RecordDictsTest, IntegersKeepTheirSignAndWidth) {
  bson::BSONObjBuilder b;
  // The int64 extremes and a negative int32 must come back unchanged, with no loss of sign or
  // width.
  b.append("time", std::numeric_limits<int64_t>::min());
  b.append("volume", std::numeric_limits<int64_t>::max());
  b.append("suspendFlag", std::int32_t{-5});
  const py::dict dict = kLineDataToDict(b.obj());
  EXPECT_EQ(dict["time"].cast<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(dict["volume"].cast<int64_t>(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(dict["suspendFlag"].cast<int64_t>(), -5);
}

TEST_F(RecordDictsTest, EtfBasketFillsTheCallersDictStocksLast) {
  bson::BSONObjBuilder component;
  component.append("componentName", "浦发银行");
  bson::BSONObjBuilder stocks;
  stocks.append("600000.SH", component.obj());
  bson::BSONObjBuilder reply;
  reply.append("stocks", stocks.obj());
  reply.append("etfCode", "510050");
  py::dict out;
  etfInfoToDict(reply.obj(), out);
  // There are 19 keys although the reply gives only etfCode and stocks, so the converter supplies
  // the other keys itself, with etfCode first and stocks last.
  ASSERT_EQ(py::len(out), 19u);
  const py::list keys(out.attr("keys")());
  EXPECT_EQ(keys[0].cast<std::string>(), "etfCode");
  EXPECT_EQ(keys[18].cast<std::string>(), "stocks");
  EXPECT_EQ(out["etfCode"].cast<std::string>(), "510050");
  const py::dict component0 = out["stocks"]["600000.SH"];
  // The component likewise gets all 10 of its keys from a reply that carries one.
  EXPECT_EQ(py::len(component0), 10u);
  EXPECT_EQ(component0["componentName"].cast<std::string>(), "浦发银行");
}

TEST_F(RecordDictsTest, FailuresRaiseAndLeaveNoPythonErrorBehind) {
  bson::BSONObjBuilder badText;
  badText.append("bondName", std::string_view("\xff", 1));
  try {
    changeBondInfoToDict(badText.obj());
    ADD_FAILURE() << "no error";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_UnicodeDecodeError));
  }
  // The decode error travels in the exception, and the interpreter's error indicator is clear
  // after the catch.
  EXPECT_EQ(PyErr_Occurred(), nullptr);

  bson::BSONObjBuilder stocks;
  // A stocks entry that is a number rather than a document makes etfInfoToDict throw BSON's
  // AssertionException with code 10065, not a Python error.
  stocks.append("510050.SH", 5);
  bson::BSONObjBuilder reply;
  reply.append("stocks", stocks.obj());
  py::dict out;
  try {
    etfInfoToDict(reply.obj(), out);
    ADD_FAILURE() << "no error";
  } catch (const bson::AssertionException& e) {
    EXPECT_EQ(e.code(), 10065);
  }
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

}  // namespace
}  // namespace pymodule_data
