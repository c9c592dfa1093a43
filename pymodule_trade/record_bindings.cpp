#include "pymodule_trade/record_bindings.h"

#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "trading/callback_table.h"
#include "trading/request_table.h"

namespace py = pybind11;

namespace pymodule_trade {
namespace {

using namespace zirediru;

// Accessors copy through memcpy at the field's offset: packed members may sit at any address.
template <typename Record, typename T, std::size_t Offset>
struct Field {
  static T load(const Record& record) {
    T value;
    std::memcpy(&value, reinterpret_cast<const char*>(&record) + Offset, sizeof value);
    return value;
  }
  static void store(Record& record, T value) {
    std::memcpy(reinterpret_cast<char*>(&record) + Offset, &value, sizeof value);
  }
};

// What help() says of an attribute: the field's type, and for text its limit.
template <typename T>
std::string fieldDoc(Access access) {
  if constexpr (std::is_same_v<T, boolean>) {
    return "bool (one byte)";
  } else if constexpr (std::is_array_v<T>) {
    const std::string limit = std::to_string(sizeof(T) - 1);
    if (access == Access::RO) return "text of at most " + limit + " bytes; read-only";
    return "text of at most " + limit +
           " bytes: a longer str is cut after its last whole character that fits, a longer "
           "bytes value after byte " +
           limit;
  } else if constexpr (std::is_same_v<T, double>) {
    return "double";
  } else {
    return std::is_same_v<T, int32> ? "int32" : "int64";
  }
}

// A text field's value as str; nullptr (with the Python error set) when it is not UTF-8.
PyObject* decodeText(const char* field, std::size_t width) {
  const std::string_view value = readText(field, width);
  return PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "strict");
}

// What a field takes, as its TypeError says.
template <typename T>
std::string fieldTakes() {
  if constexpr (std::is_same_v<T, boolean>) {
    return "a bool";
  } else if constexpr (std::is_array_v<T>) {
    return "str or bytes";
  } else if constexpr (std::is_same_v<T, double>) {
    return "a float";
  } else {
    return "an int from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
           std::to_string(std::numeric_limits<T>::max());
  }
}

// The value as pybind11 converts an argument of type V, or TypeError naming the field
// ("Class.attribute"), what it takes and what it was given.
template <typename V>
V fieldArgument(py::handle value, const std::string& field, const std::string& takes) {
  try {
    return value.cast<V>();
  } catch (const py::cast_error&) {
  }
  std::string given = Py_TYPE(value.ptr())->tp_name;
  if constexpr (std::is_same_v<V, std::string_view>) {
    if (PyUnicode_Check(value.ptr())) given = "a str that UTF-8 cannot encode";
  } else if (PyLong_Check(value.ptr())) {
    // A field of numbers refuses an int only for its size. The value is never shown: a long one
    // has no text Python will make.
    given = "an int out of range";
  }
  throw py::type_error(field + " takes " + takes + ", not " + given);
}

template <typename Record, typename T, std::size_t Offset>
void bindField(py::class_<Record>& cls, const char* name, Access access) {
  if (name == nullptr) return;
  using F = Field<Record, T, Offset>;
  const std::string doc = fieldDoc<T>(access);
  const std::string field = py::str(cls.attr("__name__")).cast<std::string>() + "." + name;
  const std::string takes = fieldTakes<T>();
  if constexpr (std::is_same_v<T, boolean>) {
    cls.def_property(
        name, [](const Record& r) { return F::load(r) != 0; },
        [field, takes](Record& r, py::handle value) {
          F::store(r, fieldArgument<bool>(value, field, takes) ? 1 : 0);
        },
        doc.c_str());
  } else if constexpr (std::is_array_v<T>) {
    constexpr std::size_t kWidth = sizeof(T);
    auto get = [](const Record& r) {
      PyObject* str = decodeText(reinterpret_cast<const char*>(&r) + Offset, kWidth);
      if (str == nullptr) throw py::error_already_set();
      return py::reinterpret_steal<py::str>(str);
    };
    if (access == Access::RO) {
      cls.def_property_readonly(name, get, doc.c_str());
    } else {
      cls.def_property(
          name, get,
          [field, takes](Record& r, py::handle value) {
            // A str is text: cut between characters. bytes are stored as given.
            const auto write = PyUnicode_Check(value.ptr()) ? writeUtf8Text : writeText;
            write(reinterpret_cast<char*>(&r) + Offset, kWidth,
                  fieldArgument<std::string_view>(value, field, takes));
          },
          doc.c_str());
    }
  } else {
    cls.def_property(
        name, &F::load,
        [field, takes](Record& r, py::handle value) {
          F::store(r, fieldArgument<T>(value, field, takes));
        },
        doc.c_str());
  }
}

// A field as repr shows it: the attribute a script reads it by.
struct ShownField {
  const char* name;
  const FieldInfo* field;
};

// Each field once, in offset order, under the name that reaches it. A Python name bound again
// by a later field reaches that one only: the earlier shows under its member name, or not at
// all when it has none.
std::vector<ShownField> shownFields(const RecordInfo& info) {
  std::vector<ShownField> shown;
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    const FieldInfo& field = info.fields[i];
    bool rebound = false;
    for (std::size_t j = i + 1; field.python != nullptr && j < info.fields.size(); ++j) {
      const char* later = info.fields[j].python;
      rebound = rebound || (later != nullptr && std::strcmp(later, field.python) == 0);
    }
    const char* name = field.python != nullptr && !rebound ? field.python : field.member;
    if (name != nullptr) shown.push_back({name, &field});
  }
  return shown;
}

// The value the attribute reads; bytes in place of text that is not UTF-8, which the attribute
// refuses to read.
py::object fieldValue(const FieldInfo& field, const char* record) {
  const char* at = record + field.offset;
  const auto load = [at](auto value) {
    std::memcpy(&value, at, sizeof value);
    return value;
  };
  switch (field.type) {
    case FieldType::Int32:
      return py::int_(load(int32{}));
    case FieldType::Int64:
      return py::int_(load(int64{}));
    case FieldType::Double:
      return py::float_(load(double{}));
    case FieldType::Bool:
      return py::bool_(load(boolean{}) != 0);
    case FieldType::Text:
      break;
  }
  if (PyObject* str = decodeText(at, field.width)) return py::reinterpret_steal<py::str>(str);
  PyErr_Clear();
  const std::string_view bytes = readText(at, field.width);
  return py::bytes(bytes.data(), bytes.size());
}

// "ClassName(name=value, ...)": what the fields read, each once.
std::string recordRepr(const RecordInfo& info, const std::vector<ShownField>& fields,
                       const char* record) {
  std::string text = std::string(info.className) + "(";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) text += ", ";
    text += fields[i].name;
    text += '=';
    text += py::repr(fieldValue(*fields[i].field, record)).cast<std::string>();
  }
  return text + ")";
}

// Where the records travel, from the request and callback tables.
struct RequestRow {
  const char* method;
  const char* record;
  const char* slot;
};
#define ZIREDIRU_REQUEST_ROW(method, record, bytes, up, id, slot, ...) {#method, #record, #slot},
// The request table's rows, then the requests that send no record of their own.
constexpr RequestRow kRequestRows[] = {
    ZIREDIRU_REQUESTS(ZIREDIRU_REQUEST_ROW)  //
    {"setCommandOrderParamWithSeq", "", "onSetCommandOrderParamResp"},
    {"queryBatchSMTSecuRateWithSeq", "", "onQueryBatchSMTSecuRateResp"},
    {"smartOrderStockWithSeq", "", "onOrderStockResp"}};
#undef ZIREDIRU_REQUEST_ROW

enum class Delivery { kReply, kList, kPush };
struct CallbackRow {
  const char* slot;
  const char* binder;
  const char* record;
  Delivery delivery;
};
#define ZIREDIRU_NO_RECORD(...)
#define ZIREDIRU_REPLY_ROW(slot, binder, record) {#slot, #binder, #record, Delivery::kReply},
#define ZIREDIRU_LIST_ROW(slot, binder, record) {#slot, #binder, #record, Delivery::kList},
#define ZIREDIRU_PUSH_ROW(slot, binder, record) {#slot, #binder, #record, Delivery::kPush},
constexpr CallbackRow kCallbackRows[] = {ZIREDIRU_CALLBACKS(ZIREDIRU_NO_RECORD, ZIREDIRU_NO_RECORD,
                                                            ZIREDIRU_REPLY_ROW, ZIREDIRU_LIST_ROW,
                                                            ZIREDIRU_PUSH_ROW)};
#undef ZIREDIRU_NO_RECORD
#undef ZIREDIRU_REPLY_ROW
#undef ZIREDIRU_LIST_ROW
#undef ZIREDIRU_PUSH_ROW

// What the tables cannot say: the values that mark a failed request, and records the client
// uses itself.
struct RecordNote {
  const char* record;
  const char* note;
};
constexpr RecordNote kNotes[] = {
    {"_ConnectReq", "Sent by connect; a script needs none."},
    {"_ConnectResp", "The terminal's answer to connect; a script sees none."},
    {"_WakeUp", "Sent by stop to the client's own queue; a script needs none."},
    {"ModelStrategyCmdStockParam", "setCommandOrderParamWithSeq sends a list of them."},
    {"QuantError",
     "The terminal's error reply; error_id -2 marks a request timed out. No callback receives "
     "it: the failed request's callback hears its neutral value."},
    {"_SubscribeResp",
     "The reply to subscribeWithSeq: the callback of bindOnSubscribeRespCallback receives (seq, "
     "subscribe_result) alone, -1 while not connected, on an error reply or a time-out."},
    {"_UnsubscribeResp",
     "The reply to unsubscribeWithSeq: the callback of bindOnUnsubscribeRespCallback receives "
     "(seq, unsubscribe_result) alone, -1 while not connected, on an error reply or a "
     "time-out."},
    {"_SubSwitchResp",
     "The reply to subSwitchWithSeq: the callback of bindOnSubSwitchRespCallback receives (seq, "
     "subscribe_result) alone, -1 while not connected, on an error reply or a time-out."},
    {"_OrderStockResp",
     "order_id -1: the order was made while not connected (or stopped) and never sent "
     "(account_type and account_id are its record's, 0 and empty for a smart order). Every field "
     "0: an error reply or a time-out. Otherwise the terminal's order_id, error_id and "
     "error_msg."},
    {"_CancelOrderStockResp",
     "cancel_result -1: the cancel was made while not connected (or stopped) and never sent "
     "(account_type and account_id come from it). Every field 0: an error reply or a time-out."},
    {"SmtAppointmentResp",
     "order_id -1: made while not connected (or stopped) and never sent (account_id comes "
     "from the request). error_id -1 and every other field 0: an error reply or a time-out."},
    {"TransferResp",
     "Every field 0 (m_bSuccess False) on an error reply or a time-out; the "
     "same with m_strAccountID from the request while not connected."},
    {"OperateSmartAlgoTaskResp",
     "m_nTaskId -1, m_eOperator -1 and every other field 0: made "
     "while not connected, an error reply or a time-out."},
};

// "a, b and c" with `last` " and "; `between` stands between the others.
std::string joinWords(const std::vector<std::string>& items, const char* last,
                      const char* between = ", ") {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) text += i + 1 == items.size() ? last : between;
    text += items[i];
  }
  return text;
}

// The class's doc: how a script meets the record, the defaults a new one holds, and what its
// values mean where the record says more than its fields.
std::string recordDoc(const RecordInfo& info, const std::vector<ShownField>& fields) {
  const std::string_view record = info.structName;
  std::vector<std::string> sentences;
  std::vector<std::string> senders;
  for (const RequestRow& row : kRequestRows) {
    if (record == row.record) senders.push_back(row.method);
  }
  if (!senders.empty()) sentences.push_back("The request of " + joinWords(senders, " and ") + ".");
  for (const CallbackRow& row : kCallbackRows) {
    if (record != row.record) continue;
    const std::string cls = info.className;
    if (row.delivery == Delivery::kPush) {
      sentences.push_back("Pushed by the terminal: the callback of " + std::string(row.binder) +
                          " receives each one alone.");
      continue;
    }
    std::vector<std::string> requests;
    for (const RequestRow& request : kRequestRows) {
      if (std::string_view(request.slot) == row.slot) requests.push_back(request.method);
    }
    const std::string given = row.delivery == Delivery::kList ? "[" + cls + ", ...]" : cls;
    sentences.push_back("The reply to " + joinWords(requests, " or ") + ": the callback of " +
                        row.binder + " receives (seq, " + given + ").");
  }
  std::vector<std::string> defaults;
  for (const ShownField& shown : fields) {
    if (shown.field->defaultValue != 0) {
      defaults.push_back(std::string(shown.name) + " " + std::to_string(shown.field->defaultValue));
    }
  }
  if (!defaults.empty()) {
    sentences.push_back("A new one holds " + joinWords(defaults, " and ") +
                        ", every other field 0.");
  }
  for (const RecordNote& note : kNotes) {
    if (record == note.record) sentences.push_back(note.note);
  }
  if (fields.empty()) sentences.push_back("Sent as one byte 0; it has no fields.");
  return joinWords(sentences, " ", " ");
}

const RecordInfo& recordInfo(std::string_view structName) {
  for (const RecordInfo& info : recordTable()) {
    if (structName == info.structName) return info;
  }
  throw std::logic_error("no record " + std::string(structName));
}

template <typename Record>
void describe(py::class_<Record>& cls, const RecordInfo& info) {
  std::vector<ShownField> fields = shownFields(info);
  cls.doc() = recordDoc(info, fields);
  cls.def("__repr__", [&info, fields = std::move(fields)](const Record& r) {
    return recordRepr(info, fields, reinterpret_cast<const char*>(&r));
  });
}

#define ZIREDIRU_BIND_MEMBER(offset, width, type, ident, python, access, ...) \
  bindField<Record, type, offsetof(Record, ident)>(cls, #ident, Access::access);
#define ZIREDIRU_BIND_PYTHON(offset, width, type, ident, python, access, ...) \
  bindField<Record, type, offsetof(Record, ident)>(cls, python, Access::access);
#define ZIREDIRU_NOT_BOUND(...)
// Member names first, then Python names: a class's attributes appear in that order.
#define ZIREDIRU_BIND_RECORD(name, cls_name, size)                                           \
  {                                                                                          \
    using Record = name;                                                                     \
    py::class_<Record> cls(module, #cls_name);                                               \
    cls.def(py::init<>());                                                                   \
    ZIREDIRU_FIELDS_##name(ZIREDIRU_BIND_MEMBER, ZIREDIRU_NOT_BOUND) ZIREDIRU_FIELDS_##name( \
        ZIREDIRU_BIND_PYTHON, ZIREDIRU_BIND_PYTHON) describe(cls, recordInfo(#name));        \
  }
#define ZIREDIRU_BIND_EMPTY(name, cls_name)  \
  {                                          \
    py::class_<name> cls(module, #cls_name); \
    cls.def(py::init<>());                   \
    describe(cls, recordInfo(#name));        \
  }

}  // namespace

void registerRecordClasses(py::module_& module) {
  ZIREDIRU_RECORDS(ZIREDIRU_BIND_RECORD, ZIREDIRU_BIND_EMPTY)
}

}  // namespace pymodule_trade
