#pragma once

// Market-data records: every bar, snapshot, trade, order, book and reference row that the
// module receives, reads from a file or computes is one record object derived from
// QuoterBase, owned by shared pointers and kept in time-ordered record lists. Fields come from
// the rows of record_fields.h.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quoter/record_fields.h"

namespace quoter {

struct QuoterBase;
using QuoterPtr = std::shared_ptr<QuoterBase>;
using RecordList = std::vector<QuoterPtr>;

// Orders a RecordSet by time, then by address, so distinct records of one time are all kept.
struct RecordOrder {
  bool operator()(const QuoterPtr& a, const QuoterPtr& b) const;
};
using RecordSet = std::set<QuoterPtr, RecordOrder>;

// One record of a file form (record_file_forms.h).
struct KLineFileRecord56;
struct KLineFileRecord64;
struct SnapshotFileRecord;
struct DepthFileRecord;

// Fields asked for by code; entry i of `fields` fills column i of the output.
struct TSMRequest {
  struct Field {
    std::string code;
  };
  std::vector<Field> fields;
};
// Record times (ms), then one column of doubles per requested field.
using TSMColumns = std::pair<std::vector<int64_t>, std::vector<std::vector<double>>>;

struct QuoterBase {
  int64_t time = 0;  // ms since 1970-01-01 UTC

  QuoterBase() = default;
  QuoterBase(const QuoterBase&) = default;
  QuoterBase& operator=(const QuoterBase&) = default;
  QuoterBase(QuoterBase&&) = default;
  QuoterBase& operator=(QuoterBase&&) = default;
  virtual ~QuoterBase() = default;

  // Base rule: the times differ, whatever the other record's class. An empty `other` is
  // never different.
  virtual bool differs(const QuoterPtr& other) const;
  // Appends every record's time and sizes each requested column to the record count, new
  // entries 0.0.
  virtual void toUISMData(const TSMRequest& request, TSMColumns& out,
                          const RecordList& records) const;
  // The class's file form: the base writes nothing and returns -1, and reads nothing.
  virtual int writeToFile(std::FILE* file, const RecordSet& records, double priceScale) const;
  virtual void readFromFile(std::FILE* file, RecordList& out, double priceScale) const;
  virtual int64_t volumeValue() const;
};

#define QUOTER_DECLARE_MEMBER(type, name, compare, key) type name{};
#define QUOTER_MEMBERS(Class) QUOTER_FIELDS_##Class(QUOTER_DECLARE_MEMBER)

// Compared field by field (the `compare` column); false for a record of another class.
#define QUOTER_DIFFERS_BY_FIELDS bool differs(const QuoterPtr& other) const override;

// Classes whose operations are all the base's.
#define QUOTER_PLAIN_RECORD(Class)  \
  struct Class final : QuoterBase { \
    QUOTER_MEMBERS(Class)           \
  };

struct KLineData final : QuoterBase {
  QUOTER_MEMBERS(KLineData)
  // The adjustment factors start at 1.0, every other field at 0.
  KLineData() : dr(1.0), totaldr(1.0) {}
  QUOTER_DIFFERS_BY_FIELDS
  int64_t volumeValue() const override { return volume; }
  // File form and field columns.
  KLineData(const KLineFileRecord56& record, double priceScale);
  KLineData(const KLineFileRecord64& record, double priceScale);
  int writeToFile(std::FILE* file, const RecordSet& records, double priceScale) const override;
  void readFromFile(std::FILE* file, RecordList& out, double priceScale) const override;
  void toUISMData(const TSMRequest& request, TSMColumns& out,
                  const RecordList& records) const override;
};

struct QuoterAllData final : QuoterBase {
  QUOTER_MEMBERS(QuoterAllData)
  QUOTER_DIFFERS_BY_FIELDS
  int64_t volumeValue() const override { return volume; }
  // File form and field columns.
  QuoterAllData() = default;
  QuoterAllData(const SnapshotFileRecord& record, double priceScale);
  int writeToFile(std::FILE* file, const RecordSet& records, double priceScale) const override;
  void readFromFile(std::FILE* file, RecordList& out, double priceScale) const override;
  void toUISMData(const TSMRequest& request, TSMColumns& out,
                  const RecordList& records) const override;
};

struct QuoterDepthData final : QuoterBase {
  QUOTER_MEMBERS(QuoterDepthData)
  QUOTER_DIFFERS_BY_FIELDS
  int64_t volumeValue() const override { return volume; }
  // File form and field columns.
  QuoterDepthData() = default;
  explicit QuoterDepthData(const DepthFileRecord& record);
  int writeToFile(std::FILE* file, const RecordSet& records, double priceScale) const override;
  void readFromFile(std::FILE* file, RecordList& out, double priceScale) const override;
  void toUISMData(const TSMRequest& request, TSMColumns& out,
                  const RecordList& records) const override;
};

struct TransactionData final : QuoterBase {
  QUOTER_MEMBERS(TransactionData)
  QUOTER_DIFFERS_BY_FIELDS
  void toUISMData(const TSMRequest&, TSMColumns&, const RecordList&) const override {}
};

struct OrderData final : QuoterBase {
  QUOTER_MEMBERS(OrderData)
  QUOTER_DIFFERS_BY_FIELDS
  void toUISMData(const TSMRequest&, TSMColumns&, const RecordList&) const override {}
};

struct LevelOrderData final : QuoterBase {
  QUOTER_MEMBERS(LevelOrderData)
  QUOTER_DIFFERS_BY_FIELDS
};

struct LevelThousandData final : QuoterBase {
  QUOTER_MEMBERS(LevelThousandData)
  QUOTER_DIFFERS_BY_FIELDS
};

struct QuoteAux final : QuoterBase {
  QUOTER_MEMBERS(QuoteAux)
  QUOTER_DIFFERS_BY_FIELDS
};

struct TransactionCount final : QuoterBase {
  QUOTER_MEMBERS(TransactionCount)
  bool differs(const QuoterPtr&) const override { return true; }
};

struct DividData final : QuoterBase {
  QUOTER_MEMBERS(DividData)
  QUOTER_DIFFERS_BY_FIELDS
  void toUISMData(const TSMRequest&, TSMColumns&, const RecordList&) const override {}
  // File form.
  int writeToFile(std::FILE* file, const RecordSet& records, double priceScale) const override;
  void readFromFile(std::FILE* file, RecordList& out, double priceScale) const override;
};

struct BuySellData final : QuoterBase {
  QUOTER_MEMBERS(BuySellData)
  QUOTER_DIFFERS_BY_FIELDS
  // File form and field columns.
  int writeToFile(std::FILE* file, const RecordSet& records, double priceScale) const override;
  void readFromFile(std::FILE* file, RecordList& out, double priceScale) const override;
  void toUISMData(const TSMRequest& request, TSMColumns& out,
                  const RecordList& records) const override;
};

struct RealTimeData final : QuoterBase {
  QUOTER_MEMBERS(RealTimeData)
  QUOTER_DIFFERS_BY_FIELDS
  // Has no file form, yet reports success.
  int writeToFile(std::FILE*, const RecordSet&, double) const override { return 1; }
  // Field columns.
  void toUISMData(const TSMRequest& request, TSMColumns& out,
                  const RecordList& records) const override;
};

struct ActiveAskDealData final : QuoterBase {
  QUOTER_MEMBERS(ActiveAskDealData)
  QUOTER_DIFFERS_BY_FIELDS
};

struct ActiveBidDealData final : QuoterBase {
  QUOTER_MEMBERS(ActiveBidDealData)
  QUOTER_DIFFERS_BY_FIELDS
};

QUOTER_PLAIN_RECORD(QuoterOffsetBalance)
QUOTER_PLAIN_RECORD(QuoteAuxLevel1)
QUOTER_PLAIN_RECORD(HighLowLimitStat)
QUOTER_PLAIN_RECORD(LiangRongTradeInfo)
QUOTER_PLAIN_RECORD(PrivateFundNavInfo)
QUOTER_PLAIN_RECORD(MainContract)
QUOTER_PLAIN_RECORD(SgtHgtMoneyFlowInfoData)
QUOTER_PLAIN_RECORD(SgtHgtOwnShareStatistic)
QUOTER_PLAIN_RECORD(SgtHgtOwnSharesDetail)
QUOTER_PLAIN_RECORD(SnapshotIndex)
QUOTER_PLAIN_RECORD(Notice)
QUOTER_PLAIN_RECORD(FinanceDataCapital)
QUOTER_PLAIN_RECORD(FinanceDataShareholder)
QUOTER_PLAIN_RECORD(FinanceDataTop10Holder)
QUOTER_PLAIN_RECORD(FinanceDataBalanceSheet)
QUOTER_PLAIN_RECORD(FinanceDataCashFlow)
QUOTER_PLAIN_RECORD(FinanceDataShareIncome)

// A layout known only to the Python field tables: never created as a record.
struct PriceVolumeData {
  int64_t time = 0;
  QUOTER_MEMBERS(PriceVolumeData)
};

#undef QUOTER_PLAIN_RECORD
#undef QUOTER_DIFFERS_BY_FIELDS
#undef QUOTER_MEMBERS
#undef QUOTER_DECLARE_MEMBER

}  // namespace quoter
