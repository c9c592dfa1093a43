#pragma once

// The reading half of turning market-data documents into Python values: every record layout
// described once (key, element read, kind), read in one pass over a document's elements into
// plain values, and the nested walks of the reference-data replies. Nothing here touches Python,
// so the whole reading path runs (and is fuzzed) without an interpreter; pymodule_data builds the
// dicts from what it returns. Texts and names are views into the document, which the caller
// keeps alive.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bson/bsonobj.h"

namespace se::records {

enum class Kind : uint8_t {
  Int64,
  Int32,
  Double,
  Text,
  DateText,  // an int64 written as decimal text
  DoubleList,
  Int32List,
};

// Numbers: AnyType reads any element of the name (non-numeric types give 0); NumericOnly reads
// only doubles and integers, anything else counting as missing. Missing values stay 0.
enum class Rule : uint8_t { AnyType, NumericOnly };
// Texts: the service's records stop at the first NUL; reference-data replies keep inner NULs.
enum class TextRule : uint8_t { StopAtNul, KeepNul };

struct Field {
  std::string_view key;      // the dict key
  std::string_view element;  // the element read; empty means the key itself
  Kind kind;
};

struct Value {
  int64_t integer = 0;  // Int64, Int32, DateText
  double real = 0.0;    // Double
  std::string_view text;
  std::vector<double> doubles;
  std::vector<int32_t> ints;
};

// The calling thread's buffer of record values, kept from one read to the next so that records
// reuse its storage (lists included) instead of allocating their own. A read begun while
// another is under way on the same thread (a conversion it calls out to) gets a fresh buffer.
class ValueBuffer {
 public:
  ValueBuffer();
  ~ValueBuffer();
  ValueBuffer(const ValueBuffer&) = delete;
  ValueBuffer& operator=(const ValueBuffer&) = delete;
  std::vector<Value>& values() { return *values_; }

 private:
  std::vector<Value> own_;
  std::vector<Value>* values_;
};

class Layout {
 public:
  Layout(Rule rule, TextRule textRule, std::vector<Field> fields);

  // Every key's value, in layout order; values start at 0, empty texts and empty lists, and the
  // first element of a name wins. Reuses *out's storage.
  void read(const bson::BSONObj& doc, std::vector<Value>* out) const;
  std::vector<Value> read(const bson::BSONObj& doc) const;
  // The same reading, handed on as it goes: filled(index, value) for each field whose element
  // the document holds, in document order, value valid during the call only. Returns the fields
  // handed on, bit i for field i; the others keep their starting values.
  template <typename Filled>
  uint64_t readEach(const bson::BSONObj& doc, Filled filled) const;

  const std::vector<Field>& fields() const { return fields_; }

 private:
  // Reads each field's first element into *slot(index), then calls filled(index, *slot(index)).
  template <typename Slot, typename Filled>
  uint64_t scan(const bson::BSONObj& doc, Slot slot, Filled filled) const;
  static void clear(Value* value);
  void readOne(const bson::BSONElement& e, const Field& field, Value* value) const;
  // The field that reads elements of this name, looked for first among the few from `from` on;
  // -1 for none.
  int fieldOf(std::string_view name, std::size_t from) const;

  static constexpr std::size_t kLookAhead = 4;

  Rule rule_;
  TextRule textRule_;
  std::vector<Field> fields_;
  std::unordered_map<std::string_view, int> index_;  // element name -> field
  bool inOrderMatch_ = true;                         // false when two fields read the same element
};

template <typename Slot, typename Filled>
uint64_t Layout::scan(const bson::BSONObj& doc, Slot slot, Filled filled) const {
  uint64_t seen = 0;
  std::size_t left = fields_.size();
  std::size_t next = 0;
  for (const bson::BSONElement& e : doc) {
    const int at = fieldOf(e.fieldNameView(), next);
    if (at < 0) continue;
    next = static_cast<std::size_t>(at) + 1;
    const uint64_t bit = uint64_t{1} << at;
    if (seen & bit) continue;
    seen |= bit;
    Value* value = slot(at);
    readOne(e, fields_[at], value);
    filled(at, static_cast<const Value&>(*value));
    if (--left == 0) break;
  }
  return seen;
}

template <typename Filled>
uint64_t Layout::readEach(const bson::BSONObj& doc, Filled filled) const {
  ValueBuffer buffer;
  std::vector<Value>& scratch = buffer.values();
  scratch.resize(1);
  return scan(
      doc,
      [&](int) {
        clear(&scratch[0]);
        return &scratch[0];
      },
      filled);
}

// Record converters' layouts: the record class's fields that its documents carry, under their
// keys, in the class's field order (record_fields.h), each read as its member's type says.
extern const Layout kDividData;
extern const Layout kKLineData;
extern const Layout kLevelOrderData;
extern const Layout kOrderData;
extern const Layout kQuoteAux;
extern const Layout kQuoterAllData;
extern const Layout kQuoterDepthData;
extern const Layout kTransactionCount;
extern const Layout kTransactionData;
// The ETF basket: its 18 single values and one component of its "stocks" table.
extern const Layout kEtfInfo;
extern const Layout kEtfComponent;
// Reference-data replies.
extern const Layout kChangeBondInfo;
extern const Layout kIpoInfo;

// One record under the name of the element that held it.
struct NamedRecord {
  std::string_view name;
  std::vector<Value> values;
};

// The dividend reply: every element's document read as a dividend record, empty documents
// skipped. Throws bson::AssertionException 10065 for an element that holds no document.
std::vector<NamedRecord> readDividends(const bson::BSONObj& reply);

struct EtfInfo {
  std::vector<Value> values;            // kEtfInfo
  std::vector<NamedRecord> components;  // kEtfComponent, in document order
};
// "stocks" counts only as an embedded document; each of its entries must hold one (10065).
EtfInfo readEtfInfo(const bson::BSONObj& reply);

// The IPO reply: one record per element, names unused; 10065 for an element without a document.
std::vector<std::vector<Value>> readIpoInfo(const bson::BSONObj& reply);

// The financial-data reply: instrument -> table -> records -> field -> double, flattened. Each
// level refers to a run of the next. 10065 for a level-1 to level-3 element without a document.
struct FinancialData {
  struct Field {
    std::string_view name;
    double value;
  };
  struct Run {
    std::string_view name;  // unused for records
    uint32_t first;
    uint32_t count;
  };
  std::vector<Run> instruments;  // runs of tables
  std::vector<Run> tables;       // runs of records
  std::vector<Run> records;      // runs of fields
  std::vector<Field> fields;
};
FinancialData readFinancialData(const bson::BSONObj& reply);

// A financial value: numbers as doubles, other types and the largest double as NaN.
double financialValue(const bson::BSONElement& e);

// The text of a reference-data reply's string element, inner NULs kept; empty otherwise.
std::string_view replyText(const bson::BSONElement& e);

// Decimal digits and below 1,000,000: a list position; -1 otherwise.
int listPosition(std::string_view name);

}  // namespace se::records
