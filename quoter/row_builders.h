#pragma once

// Records of the reference classes from one BSON row each: "G" holds `time`, every other key
// fills the field `item<key>` ("7" fills item7, "z" itemz). The key of every field and its
// conversion follow from the record table, so a class has no builder code of its own.
//
// Numbers convert as BSONElement::numberLong / numberInt / numberDouble do (a double truncated
// toward zero, an int64 to int32 by its low 32 bits, other types 0); a string field takes only
// a string element. Absent keys leave defaults; keys the class does not name are ignored; of
// two elements with one name the first counts.

#include <memory>

#include "bson/bsonobj.h"
#include "quoter/klinedatadef.h"

// The classes that have a row builder.
#define QUOTER_ROW_CLASSES(C) \
  C(BuySellData)              \
  C(RealTimeData)             \
  C(FinanceDataCapital)       \
  C(FinanceDataShareholder)   \
  C(FinanceDataTop10Holder)   \
  C(FinanceDataBalanceSheet)  \
  C(FinanceDataCashFlow)      \
  C(FinanceDataShareIncome)   \
  C(Notice)                   \
  C(SgtHgtOwnShareStatistic)  \
  C(SgtHgtOwnSharesDetail)    \
  C(SnapshotIndex)

namespace quoter {

// A new record of class R from row. The builders of Notice, RealTimeData, the two cross-border
// holding classes and SnapshotIndex return an empty pointer when building throws (memory); the
// others let the exception pass.
template <typename R>
std::shared_ptr<QuoterBase> recordFromElement(const bson::BSONObj& row);

#define QUOTER_DECLARE_ROW_BUILDER(Class) \
  extern template std::shared_ptr<QuoterBase> recordFromElement<Class>(const bson::BSONObj&);
QUOTER_ROW_CLASSES(QUOTER_DECLARE_ROW_BUILDER)
#undef QUOTER_DECLARE_ROW_BUILDER

}  // namespace quoter
