// Bytes from the quote service as a record or reference-data reply: every layout reader, the
// nested walks of the dividend, ETF, IPO and financial replies, and the push walks (quoteData
// under every metaId, a whole quote, job progress) over whatever the receive path accepts: names
// need not be UTF-8.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "bson/assertion_exception.h"
#include "bson/bsonobj.h"
#include "client/push_reader.h"
#include "client/record_reader.h"

namespace {

using namespace se::records;

const Layout* const kLayouts[] = {
    &kDividData,     &kKLineData,       &kLevelOrderData,   &kOrderData,       &kQuoteAux,
    &kQuoterAllData, &kQuoterDepthData, &kTransactionCount, &kTransactionData, &kEtfInfo,
    &kEtfComponent,  &kChangeBondInfo,  &kIpoInfo};

template <typename F>
void walk(F&& f) {
  try {
    f();
  } catch (const bson::AssertionException& e) {
    // Only the walks' one content error may come out.
    if (e.code() != bson::kExpectedObject) std::abort();
  }
}

// Bit for bit, so that NaNs compare too.
bool same(const Value& a, const Value& b) {
  const auto bytes = [](const auto& v) {
    return std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(v[0]));
  };
  return a.integer == b.integer && std::memcmp(&a.real, &b.real, sizeof a.real) == 0 &&
         a.text == b.text && bytes(a.doubles) == bytes(b.doubles) && bytes(a.ints) == bytes(b.ints);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<bson::BSONObj> doc =
      bson::BSONObj::tryFromBytes(data, size, bson::FieldNames::kAnyBytes);
  if (!doc) return 0;
  std::vector<Value> values;
  for (const Layout* layout : kLayouts) {
    layout->read(*doc, &values);
    if (values.size() != layout->fields().size()) std::abort();
  }
  walk([&] { readDividends(*doc); });
  walk([&] { readEtfInfo(*doc); });
  walk([&] { readIpoInfo(*doc); });
  walk([&] {
    const FinancialData financial = readFinancialData(*doc);
    for (const FinancialData::Run& run : financial.records) {
      if (run.first + run.count > financial.fields.size()) std::abort();
    }
  });
  for (int32_t metaId : {1010, 1011, 1801, 1802, 1804, 1808, 3000, 3001}) {
    const Layout* layout = quotePushLayout(metaId);
    walk([&] {
      walkQuoteData(
          *doc, [](std::string_view) {},
          [&](const bson::BSONObj& record) {
            // Read both ways: whole, and handed on field by field.
            layout->read(record, &values);
            if (values.size() != layout->fields().size()) std::abort();
            layout->readEach(record, [&](int at, const Value& value) {
              if (at < 0 || static_cast<std::size_t>(at) >= values.size()) std::abort();
              if (!same(value, values[at])) std::abort();
            });
          });
    });
  }
  walk([&] {
    walkWholeQuote(*doc, [&](std::string_view, const bson::BSONObj& record) {
      kQuoterAllData.read(record, &values);
    });
  });
  for (const ProgressScalar& scalar : readProgressScalars(*doc)) {
    if (scalar.text.size() > size) std::abort();
  }
  readProgressCounts(*doc);
  return 0;
}
