/*
 * Defines how two records are compared and the base class's default operations. For a class
 * declared with QUOTER_DIFFERS_BY_FIELDS, differs casts the other record to the same class, then
 * walks that class's RecordFields list in order and applies each field's compare mode. The modes
 * are: ignore the field, compare sizes, compare exactly, or compare doubles within 1e-5, per
 * element for array fields. RecordOrder sorts record sets by time, then by address. The base class
 * writes nothing (returning -1), reads nothing and reports volume 0.
 */
#include "quoter/klinedatadef.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "quoter/field_list.h"

namespace quoter {
namespace {

// Equal within tolerance when |a - b| <= 1e-5; a NaN on either side differs.
bool doublesDiffer(double a, double b) { return !(std::fabs(a - b) <= 1e-5); }

// Tolerance only ever applies to double elements; a float element type is rejected at compile time
// rather than being compared exactly.
template <typename V>
bool elementsDiffer(const V& a, const V& b, bool tolerance) {
  if constexpr (std::is_same_v<V, double>) {
    return tolerance ? doublesDiffer(a, b) : a != b;
  } else {
    static_assert(!std::is_floating_point_v<V>, "doubles are compared with tolerance");
    return a != b;
  }
}

// The branch is picked at compile time. The last branch covers fixed-size arrays: kTolerance
// checks every level, and other modes check the first min(5, size) levels. For example,
// kToleranceTop5 on a 10-level array looks at indices 0 to 4 only, with tolerance.
template <Compare C, typename V>
bool fieldDiffers(const V& a, const V& b) {
  if constexpr (C == Compare::kNone) {
    return false;
  } else if constexpr (C == Compare::kCount) {
    return a.size() != b.size();
  } else if constexpr (C == Compare::kExact) {
    return a != b;
  } else if constexpr (C == Compare::kTolerance && std::is_same_v<V, double>) {
    return doublesDiffer(a, b);
  } else {
    constexpr bool kTolerance = C == Compare::kTolerance || C == Compare::kToleranceTop5;
    constexpr std::size_t kLevels = C == Compare::kTolerance
                                        ? std::tuple_size_v<V>
                                        : std::min<std::size_t>(5, std::tuple_size_v<V>);
    for (std::size_t i = 0; i < kLevels; ++i)
      if (elementsDiffer(a[i], b[i], kTolerance)) return true;
    return false;
  }
}

// A null or differently typed `other` gives false. The fold stops at the first differing field.
template <typename R>
bool differsByFields(const R& self, const QuoterPtr& other) {
  const auto* that = dynamic_cast<const R*>(other.get());
  if (that == nullptr) return false;
  using Fields = RecordFields<R>;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (fieldDiffers<Fields::kList[I].compare>(self.*std::get<I>(Fields::kMembers),
                                                   that->*std::get<I>(Fields::kMembers)) ||
            ...);
  }
  (std::make_index_sequence<Fields::kList.size()>{});
}

}  // namespace

// When either pointer is null, only addresses decide. Equal times fall back to address, so only
// the very same object counts as a duplicate in a RecordSet.
bool RecordOrder::operator()(const QuoterPtr& a, const QuoterPtr& b) const {
  if (a && b && a->time != b->time) return a->time < b->time;
  return std::less<const QuoterBase*>{}(a.get(), b.get());
}

// Only time is compared, whatever the other record's class.
bool QuoterBase::differs(const QuoterPtr& other) const { return other && other->time != time; }

// Null records are skipped and not counted. For example, records {a, null, b} with 2 requested
// fields append 2 times, and columns 0 and 1 are resized to 2. A column that already held more
// entries is cut to this count, and columns past the request stay untouched.
void QuoterBase::toUISMData(const TSMRequest& request, TSMColumns& out,
                            const RecordList& records) const {
  std::size_t count = 0;
  out.first.reserve(out.first.size() + records.size());
  for (const QuoterPtr& record : records) {
    if (!record) continue;
    out.first.push_back(record->time);
    ++count;
  }
  if (out.second.size() < request.fields.size()) out.second.resize(request.fields.size());
  for (std::size_t i = 0; i < request.fields.size(); ++i) out.second[i].resize(count, 0.0);
}

int QuoterBase::writeToFile(std::FILE*, const RecordSet&, double) const { return -1; }

void QuoterBase::readFromFile(std::FILE*, RecordList&, double) const {}

int64_t QuoterBase::volumeValue() const { return 0; }

// Gives every field-compared class the same one-line differs.
#define QUOTER_DEFINE_DIFFERS(Class) \
  bool Class::differs(const QuoterPtr& other) const { return differsByFields(*this, other); }

QUOTER_DEFINE_DIFFERS(KLineData)
QUOTER_DEFINE_DIFFERS(QuoterAllData)
QUOTER_DEFINE_DIFFERS(QuoterDepthData)
QUOTER_DEFINE_DIFFERS(TransactionData)
QUOTER_DEFINE_DIFFERS(OrderData)
QUOTER_DEFINE_DIFFERS(LevelOrderData)
QUOTER_DEFINE_DIFFERS(LevelThousandData)
QUOTER_DEFINE_DIFFERS(QuoteAux)
QUOTER_DEFINE_DIFFERS(DividData)
QUOTER_DEFINE_DIFFERS(BuySellData)
QUOTER_DEFINE_DIFFERS(RealTimeData)
QUOTER_DEFINE_DIFFERS(ActiveAskDealData)
QUOTER_DEFINE_DIFFERS(ActiveBidDealData)

#undef QUOTER_DEFINE_DIFFERS

}  // namespace quoter
