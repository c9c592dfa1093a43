#pragma once

// The reading half of the pushes that reach a script's callables: the record layout of a quote
// push, the walks over its codes and records, and the values a job-progress push hands on.
// Nothing here touches Python, so the walks run (and are fuzzed) without an interpreter;
// pymodule_data builds the callables' arguments from what they read. Names and texts are views
// into the push, which the caller keeps alive.

#include <cstdint>
#include <string_view>
#include <vector>

#include "bson/bsonobj.h"
#include "client/record_reader.h"

namespace se::records {

// The record layout of a pushQuote's metaId; null for a metaId whose pushes reach no callable.
const Layout* quotePushLayout(int32_t metaId);

// A pushQuote's quoteData: for each code whose document is not empty, code(name), then
// record(document) for each of its records in order; the records are read with the metaId's
// layout. Throws bson::AssertionException 10065 for an element at either level that holds no
// document; whatever was handed on before stays with the caller.
template <typename Code, typename Record>
void walkQuoteData(const bson::BSONObj& quoteData, Code code, Record record) {
  for (const bson::BSONElement& element : quoteData) {
    const bson::BSONObj records = element.embeddedObjectUserCheck();
    if (records.isEmpty()) continue;
    code(element.fieldNameView());
    for (const bson::BSONElement& one : records) record(one.embeddedObjectUserCheck());
  }
}

// A whole-quote push's datas: record(name, document) for each code whose document is not
// empty, a record read as kQuoterAllData; 10065 as above.
template <typename Record>
void walkWholeQuote(const bson::BSONObj& datas, Record record) {
  for (const bson::BSONElement& element : datas) {
    const bson::BSONObj doc = element.embeddedObjectUserCheck();
    if (doc.isEmpty()) continue;
    record(element.fieldNameView(), doc);
  }
}

// One value of a history or region job's progress push.
struct ProgressScalar {
  enum class Type : uint8_t { Double, Text, Bool, Integer };
  std::string_view name;
  Type type = Type::Integer;
  double real = 0.0;
  int64_t integer = 0;  // Integer; Bool as 0 or 1
  std::string_view text;
};
// Doubles, texts (inner NULs kept), booleans and 32- or 64-bit integers, in document order;
// elements of other types are left out.
std::vector<ProgressScalar> readProgressScalars(const bson::BSONObj& data);

// A finance job's progress: the first "finished" and "total" elements as 32-bit integers, 0 when
// missing.
struct ProgressCounts {
  int32_t finished = 0;
  int32_t total = 0;
};
ProgressCounts readProgressCounts(const bson::BSONObj& data);

}  // namespace se::records
