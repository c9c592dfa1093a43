#include "pymodule_data/record_dicts.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace pymodule_data {

namespace {

using se::records::Kind;
using se::records::Layout;
using se::records::Value;

py::object steal(PyObject* made) {
  if (made == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

py::object textOf(std::string_view text) {
  return steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
}

// A reply's element name as a dict key. Names may come in a legacy encoding; one that is not
// UTF-8 fails as the binding library's key strings fail, with its text.
py::object keyOf(std::string_view name) {
  PyObject* made =
      PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict");
  if (made == nullptr) {
    PyErr_Clear();
    throw std::runtime_error("Could not allocate string object!");
  }
  return py::reinterpret_steal<py::object>(made);
}

void setItem(const py::dict& dict, const py::handle& key, const py::handle& value) {
  if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

template <typename T, typename Make>
py::object listOf(const std::vector<T>& items, Make make) {
  py::list list(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // PyList_SET_ITEM takes the reference over.
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), make(items[i]).release().ptr());
  }
  return list;
}

py::object valueOf(Kind kind, const Value& v) {
  switch (kind) {
    case Kind::Int64:
    case Kind::Int32:
      return steal(PyLong_FromLongLong(v.integer));
    case Kind::Double:
      return steal(PyFloat_FromDouble(v.real));
    case Kind::Text:
      return textOf(v.text);
    case Kind::DateText:
      return textOf(std::to_string(v.integer));
    case Kind::DoubleList:
      return listOf(v.doubles, [](double d) { return steal(PyFloat_FromDouble(d)); });
    case Kind::Int32List:
      return listOf(v.ints, [](int32_t i) { return steal(PyLong_FromLong(i)); });
  }
  return py::none();
}

// A layout's key strings, and a dict of them all mapped to the values a record without the
// key's element gets, made once and kept for the life of the process. Lists, the one kind a
// dict cannot share, are left None there.
struct DictShape {
  std::vector<py::object> keys;
  py::dict blank;
  uint64_t lists = 0;  // bit i for a list-valued field i
  bool keysUnique = true;
};

bool isList(Kind kind) { return kind == Kind::DoubleList || kind == Kind::Int32List; }

const DictShape& shapeOf(const Layout& layout) {
  static auto* made = new std::unordered_map<const Layout*, DictShape>();
  auto found = made->find(&layout);
  if (found != made->end()) return found->second;
  DictShape shape;
  const auto& fields = layout.fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    shape.keys.push_back(textOf(fields[i].key));
    if (isList(fields[i].kind)) shape.lists |= uint64_t{1} << i;
    setItem(shape.blank, shape.keys.back(),
            isList(fields[i].kind) ? py::none() : valueOf(fields[i].kind, Value{}));
  }
  shape.keysUnique = py::len(shape.blank) == fields.size();
  return made->emplace(&layout, std::move(shape)).first->second;
}

void fill(const py::dict& dict, const DictShape& shape, const Layout& layout,
          const std::vector<Value>& values) {
  const auto& fields = layout.fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    setItem(dict, shape.keys[i], valueOf(fields[i].kind, values[i]));
  }
}

void fill(const py::dict& dict, const Layout& layout, const std::vector<Value>& values) {
  fill(dict, shapeOf(layout), layout, values);
}

py::dict blankCopy(const DictShape& shape) {
  // The copy takes the key table whole, already sized and in layout order; inserting the keys
  // one by one into an empty dict regrows and rehashes it several times.
  py::dict dict = py::reinterpret_steal<py::dict>(PyDict_Copy(shape.blank.ptr()));
  if (!dict) throw py::error_already_set();
  return dict;
}

py::dict convert(const Layout& layout, const bson::BSONObj& doc) {
  const DictShape& shape = shapeOf(layout);
  if (!shape.keysUnique) {
    // Two fields under one key: the later field's value is the one kept, whatever the
    // document's order.
    se::records::ValueBuffer buffer;
    layout.read(doc, &buffer.values());
    return valuesToDict(layout, buffer.values());
  }
  // Values go in as the document's elements are read; a key without its element keeps the
  // blank's value, so a sparse record costs only what it holds.
  py::dict dict = blankCopy(shape);
  const auto& fields = layout.fields();
  const uint64_t seen = layout.readEach(doc, [&](int at, const Value& value) {
    setItem(dict, shape.keys[at], valueOf(fields[at].kind, value));
  });
  for (uint64_t missing = shape.lists & ~seen; missing != 0; missing &= missing - 1) {
    const int at = __builtin_ctzll(missing);
    setItem(dict, shape.keys[at], steal(PyList_New(0)));
  }
  return dict;
}

}  // namespace

py::dict valuesToDict(const Layout& layout, const std::vector<Value>& values) {
  const DictShape& shape = shapeOf(layout);
  py::dict dict = blankCopy(shape);
  fill(dict, shape, layout, values);
  return dict;
}

py::dict recordToDict(const Layout& layout, const bson::BSONObj& doc) {
  return convert(layout, doc);
}

py::dict dividDataToDict(const bson::BSONObj& doc) { return convert(se::records::kDividData, doc); }
py::dict kLineDataToDict(const bson::BSONObj& doc) { return convert(se::records::kKLineData, doc); }
py::dict levelOrderDataToDict(const bson::BSONObj& doc) {
  return convert(se::records::kLevelOrderData, doc);
}
py::dict orderDataToDict(const bson::BSONObj& doc) { return convert(se::records::kOrderData, doc); }
py::dict quoteAuxToDict(const bson::BSONObj& doc) { return convert(se::records::kQuoteAux, doc); }
py::dict quoterAllDataToDict(const bson::BSONObj& doc) {
  return convert(se::records::kQuoterAllData, doc);
}
py::dict quoterDepthDataToDict(const bson::BSONObj& doc) {
  return convert(se::records::kQuoterDepthData, doc);
}
py::dict transactionCountToDict(const bson::BSONObj& doc) {
  return convert(se::records::kTransactionCount, doc);
}
py::dict transactionDataToDict(const bson::BSONObj& doc) {
  return convert(se::records::kTransactionData, doc);
}

void etfInfoToDict(const bson::BSONObj& reply, py::dict& out) {
  const se::records::EtfInfo info = se::records::readEtfInfo(reply);
  fill(out, se::records::kEtfInfo, info.values);
  py::dict stocks;
  for (const se::records::NamedRecord& component : info.components) {
    setItem(stocks, keyOf(component.name),
            valuesToDict(se::records::kEtfComponent, component.values));
  }
  setItem(out, textOf("stocks"), stocks);
}

py::dict dividendsToDict(const bson::BSONObj& reply) {
  py::dict out;
  for (const se::records::NamedRecord& record : se::records::readDividends(reply)) {
    setItem(out, keyOf(record.name), valuesToDict(se::records::kDividData, record.values));
  }
  return out;
}

py::dict changeBondInfoToDict(const bson::BSONObj& reply) {
  return convert(se::records::kChangeBondInfo, reply);
}

py::list ipoInfoToList(const bson::BSONObj& reply) {
  py::list out;
  for (const auto& record : se::records::readIpoInfo(reply)) {
    if (PyList_Append(out.ptr(), valuesToDict(se::records::kIpoInfo, record).ptr()) != 0) {
      throw py::error_already_set();
    }
  }
  return out;
}

py::dict financialDataToDict(const bson::BSONObj& reply) {
  const se::records::FinancialData data = se::records::readFinancialData(reply);
  // Records of one table repeat their field names: each name's str is made once per reply.
  std::unordered_map<std::string_view, py::object> names;
  auto nameOf = [&names](std::string_view name) -> const py::object& {
    auto found = names.find(name);
    if (found == names.end()) found = names.emplace(name, keyOf(name)).first;
    return found->second;
  };
  py::dict out;
  for (const auto& instrument : data.instruments) {
    py::dict tables;
    for (uint32_t t = instrument.first; t < instrument.first + instrument.count; ++t) {
      const auto& table = data.tables[t];
      py::list records(table.count);
      for (uint32_t r = 0; r < table.count; ++r) {
        const auto& record = data.records[table.first + r];
        py::dict fields;
        for (uint32_t f = record.first; f < record.first + record.count; ++f) {
          setItem(fields, nameOf(data.fields[f].name),
                  steal(PyFloat_FromDouble(data.fields[f].value)));
        }
        PyList_SET_ITEM(records.ptr(), static_cast<Py_ssize_t>(r), fields.release().ptr());
      }
      setItem(tables, keyOf(table.name), records);
    }
    setItem(out, keyOf(instrument.name), tables);
  }
  return out;
}

}  // namespace pymodule_data
