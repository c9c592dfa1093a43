/*
 * Converts quote records (K-line bars, snapshots, depth snapshots, buy/sell figures and dividend
 * events) to and from fixed-size binary records in stdio files. A writer picks, by dynamic type,
 * the records of its own class from a RecordSet. It fills zeroed file records through per-class
 * converters that scale prices into rounded, wrapped int32 values and narrow wider fields, then
 * writes them with fwrite. A reader measures the file, seeks, and pulls records through
 * readRecords in bounded batches, wrapping each in a new shared_ptr appended to the caller's list.
 * K-line files may start with an 8-byte header that selects the KLineFileRecord64 form over
 * KLineFileRecord56.
 */
#include "quoter/record_file_forms.h"

#include <sys/types.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <vector>

#include "quoter/klinedatadef.h"

namespace quoter {
namespace {

// Records go through the file in batches of this many: the buffer stays small whatever the file.
constexpr std::size_t kBatch = 4096;
// A file's size is only a hint (sparse, truncated meanwhile): the list grows past this as records
// actually arrive.
constexpr int64_t kMaxReservation = int64_t{1} << 20;
// Used as a read limit meaning "until end of file or a failed read"; readRecords still caps its
// buffer at kBatch.
constexpr int64_t kUnlimited = INT64_MAX;

// Toward zero, saturating at the int64 range; NaN gives 0.
int64_t truncatedAmount(double value) {
  // NaN compares false with everything, so without this test it would reach the cast below, whose
  // result would be undefined.
  if (std::isnan(value)) return 0;
  // 2^63 itself does not fit in int64, hence >=; -2^63 does fit, so only values strictly below it
  // saturate. Example: 1e19 gives INT64_MAX and -12.9 gives -12.
  if (value >= 9223372036854775808.0) return INT64_MAX;
  if (value < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(value);
}

// The low 32 bits, as two's complement.
int32_t low32(int64_t value) { return static_cast<int32_t>(value); }

// Division truncates toward zero before narrowing: 1999 ms gives 1 s and -1500 ms gives -1 s.
int32_t fileSeconds(int64_t ms) { return low32(ms / 1000); }

// Widening before the multiply keeps it from overflowing int32: INT32_MAX seconds gives
// 2147483647000 ms.
int64_t recordMs(int32_t seconds) { return int64_t{seconds} * 1000; }

// IEEE conversion: a double beyond float's range becomes an infinity.
float fileFloat(double value) { return static_cast<float>(value); }

// Bytes in the file from its start, or -1. Moves the position.
int64_t fileSize(std::FILE* file) {
  // On success the position is left at the end, so every caller seeks again before reading; a
  // failing ftello also yields -1.
  if (fseeko(file, 0, SEEK_END) != 0) return -1;
  return ftello(file);
}

// Reads whole FileRecords from the current position until `limit` of them, the end of the file or
// a failed read, appending make(record) for each. Reserves room for `reserve` more records first
// (up to a bound); when memory runs out, `out` is left as it was.
template <typename FileRecord, typename Make>
void readRecords(std::FILE* file, int64_t limit, int64_t reserve, RecordList& out, Make make) {
  // Remembered so that a failed allocation can drop only what this call appended, keeping earlier
  // contents.
  const std::size_t before = out.size();
  try {
    if (reserve > 0) {
      // Capping at kMaxReservation keeps a huge or misreported size from forcing a huge
      // allocation; a total too large for the vector throws length_error, caught below.
      out.reserve(before + static_cast<std::size_t>(std::min(reserve, kMaxReservation)));
    }
    // The buffer holds at least one record and at most kBatch: a limit of 10 gives 10 slots,
    // kUnlimited gives 4096.
    std::vector<FileRecord> batch(
        static_cast<std::size_t>(std::clamp<int64_t>(limit, 1, static_cast<int64_t>(kBatch))));
    int64_t left = limit;
    while (left > 0) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<int64_t>(left, static_cast<int64_t>(batch.size())));
      // fread counts whole records only, so a trailing partial record is never converted.
      const std::size_t got = std::fread(batch.data(), sizeof(FileRecord), want, file);
      for (std::size_t i = 0; i < got; ++i) out.push_back(make(batch[i]));
      // A short read means end of file or an error; either way reading stops and the records
      // already appended stay.
      if (got < want) break;
      left -= static_cast<int64_t>(got);
    }
  } catch (const std::bad_alloc&) {
    // Shrinking back removes every record appended by this call, including those from a partly
    // converted batch.
    out.resize(before);
  } catch (const std::length_error&) {
    out.resize(before);
  }
}

// Reads up to n = file size / record size whole records from byte `start` (a header's bytes
// count in the size).
template <typename FileRecord, typename Make>
void readWholeFile(std::FILE* file, RecordList& out, Make make, off_t start = 0) {
  const int64_t size = fileSize(file);
  // The count comes from the whole size even when start skips a header; readRecords then stops at
  // the short read at end of file. A size of zero or -1 gives no records.
  const int64_t count = size > 0 ? size / static_cast<int64_t>(sizeof(FileRecord)) : 0;
  // For an empty file no seek is made, so the position stays at the end where fileSize left it.
  if (count == 0 || fseeko(file, start, SEEK_SET) != 0) return;
  readRecords<FileRecord>(file, count, count, out, make);
}

// One FileRecord per record of class R in the set, in set order; others skipped.
template <typename R, typename FileRecord, typename Convert>
std::vector<FileRecord> fileRecordsOf(const RecordSet& records, Convert convert) {
  std::vector<FileRecord> out;
  out.reserve(records.size());
  for (const QuoterPtr& record : records) {
    // A null entry casts to null and is skipped like a record of another class.
    if (const auto* r = dynamic_cast<const R*>(record.get())) {
      FileRecord fileRecord{};  // zeroes the padding fields
      convert(*r, fileRecord);
      out.push_back(fileRecord);
    }
  }
  return out;
}

// Returns how many whole records fwrite wrote, or 0 for an empty list without touching the file.
template <typename FileRecord>
int writeCount(std::FILE* file, const std::vector<FileRecord>& records) {
  if (records.empty()) return 0;
  return static_cast<int>(std::fwrite(records.data(), sizeof(FileRecord), records.size(), file));
}

// --- K-lines ---

template <typename FileRecord>
void fromKLineFile(KLineData& bar, const FileRecord& r, double priceScale) {
  // File times are seconds and in-memory ones milliseconds; prices are stored multiplied by
  // priceScale, so a stored 12345 with scale 100 reads back as 123.45.
  bar.time = recordMs(r.time);
  bar.open = r.open / priceScale;
  bar.high = r.high / priceScale;
  bar.low = r.low / priceScale;
  bar.close = r.close / priceScale;
  bar.settelementPrice = r.settelementPrice / priceScale;
  bar.volume = r.volume;
  bar.amount = static_cast<double>(r.amount);
  bar.openInterest = r.openInterest;
}

void toKLineFile(const KLineData& bar, KLineFileRecord64& r, double priceScale) {
  // Prices go through scaledPrice, rounding half away from zero and wrapping to 32 bits; counts
  // keep only their low 32 bits.
  r.time = fileSeconds(bar.time);
  r.open = scaledPrice(bar.open, priceScale);
  r.high = scaledPrice(bar.high, priceScale);
  r.low = scaledPrice(bar.low, priceScale);
  r.close = scaledPrice(bar.close, priceScale);
  r.settelementPrice = scaledPrice(bar.settelementPrice, priceScale);
  r.volume = low32(bar.volume);
  r.amount = truncatedAmount(bar.amount);
  r.openInterest = low32(bar.openInterest);
  r.dr = fileFloat(bar.dr);
  r.totaldr = fileFloat(bar.totaldr);
  r.preClose = scaledPrice(bar.preClose, priceScale);
  r.suspendFlag = bar.suspendFlag;
}

// --- Snapshots and depth snapshots: one head, five or ten levels ---

template <typename Record, typename FileRecord>
void fromBookFile(Record& q, const FileRecord& r, double priceScale, double peScale) {
  // Unlike K-line times, the book time is copied without a seconds-to-milliseconds conversion.
  q.time = r.time;
  q.lastPrice = r.lastPrice / priceScale;
  q.amount = static_cast<double>(r.amount);
  q.volume = r.volume;
  q.openInt = r.openInt;
  q.lastSettlementPrice = r.lastSettlementPrice / priceScale;
  q.transactionNum = r.transactionNum;
  // pe has its own scale: snapshots pass priceScale, depth snapshots pass 1.0.
  q.pe = r.pe / peScale;
  q.open = r.open / priceScale;
  q.high = r.high / priceScale;
  q.low = r.low / priceScale;
  q.settlementPrice = r.settlementPrice / priceScale;
  q.lastClose = r.lastClose / priceScale;
  // The compile-time check ties the file array's length to the record's array length, so indexing
  // r.askPrice by q's size stays in range.
  static_assert(std::extent_v<decltype(FileRecord::askPrice)> ==
                std::tuple_size_v<decltype(Record::askPrice)>);
  for (std::size_t i = 0; i < q.askPrice.size(); ++i) {
    q.askPrice[i] = r.askPrice[i] / priceScale;
    q.askVol[i] = r.askVol[i];
    q.bidPrice[i] = r.bidPrice[i] / priceScale;
    q.bidVol[i] = r.bidVol[i];
  }
}

template <typename Record, typename FileRecord>
void toBookFile(const Record& q, FileRecord& r, double priceScale, double peScale) {
  r.time = q.time;
  r.lastPrice = scaledPrice(q.lastPrice, priceScale);
  r.amount = truncatedAmount(q.amount);
  r.volume = low32(q.volume);
  r.openInt = q.openInt;
  r.lastSettlementPrice = scaledPrice(q.lastSettlementPrice, priceScale);
  r.transactionNum = low32(q.transactionNum);
  // pe is stored as a float multiplied by peScale, not as a rounded integer price.
  r.pe = fileFloat(q.pe * peScale);
  r.open = scaledPrice(q.open, priceScale);
  r.high = scaledPrice(q.high, priceScale);
  r.low = scaledPrice(q.low, priceScale);
  r.settlementPrice = scaledPrice(q.settlementPrice, priceScale);
  r.lastClose = scaledPrice(q.lastClose, priceScale);
  for (std::size_t i = 0; i < q.askPrice.size(); ++i) {
    r.askPrice[i] = scaledPrice(q.askPrice[i], priceScale);
    r.askVol[i] = low32(q.askVol[i]);
    r.bidPrice[i] = scaledPrice(q.bidPrice[i], priceScale);
    r.bidVol[i] = low32(q.bidVol[i]);
  }
}

}  // namespace

int32_t scaledPrice(double value, double scale) {
  // Example of the wrap: 30000000 at scale 1000 gives 3e10, whose remainder by 2^32 is 4230196224,
  // stored as -64771072.
  const double x = value * scale;
  if (!std::isfinite(x)) return 0;
  // Half away from zero: 2.5 gives 3 and -2.5 gives -3.
  const double rounded = x > 0 ? std::floor(x + 0.5) : std::ceil(x - 0.5);
  // fmod is exact: the remainder of an integer by 2^32 is an integer below 2^32 in magnitude.
  return low32(static_cast<int64_t>(std::fmod(rounded, 4294967296.0)));
}

// --- K-lines ---

KLineData::KLineData(const KLineFileRecord56& record, double priceScale) : KLineData() {
  // The default constructor has already run, so fields this form does not carry keep their default
  // values.
  fromKLineFile(*this, record, priceScale);
}

KLineData::KLineData(const KLineFileRecord64& record, double priceScale) : KLineData() {
  fromKLineFile(*this, record, priceScale);
  // Only the KLineFileRecord64 form carries preClose and suspendFlag; preClose uses the same price
  // scale as the other prices.
  preClose = record.preClose / priceScale;
  suspendFlag = record.suspendFlag;
}

int KLineData::writeToFile(std::FILE* file, const RecordSet& records, double priceScale) const {
  if (file == nullptr) return -1;
  // The header is written even when no bars follow, and the result of this write is not checked.
  std::fwrite(&kKLineFileHeader, sizeof kKLineFileHeader, 1, file);
  const auto fileRecords = fileRecordsOf<KLineData, KLineFileRecord64>(
      records,
      [&](const KLineData& bar, KLineFileRecord64& r) { toKLineFile(bar, r, priceScale); });
  if (fileRecords.empty()) return 0;
  // Written as one block with count 1, so this returns 1 when every bar was written and 0
  // otherwise, rather than a record count as the other writers return.
  return static_cast<int>(
      std::fwrite(fileRecords.data(), sizeof(KLineFileRecord64) * fileRecords.size(), 1, file));
}

void KLineData::readFromFile(std::FILE* file, RecordList& out, double priceScale) const {
  if (file == nullptr) return;
  int64_t head = 0;
  // The header is read from the current position; a file shorter than 8 bytes, or one with another
  // first value, falls through to the KLineFileRecord56 form.
  if (std::fread(&head, sizeof head, 1, file) == 1 && head == kKLineFileHeader) {
    // The header's 8 bytes vanish in the division; a short last record is not read.
    readWholeFile<KLineFileRecord64>(
        file, out,
        [&](const KLineFileRecord64& r) { return std::make_shared<KLineData>(r, priceScale); },
        sizeof head);
    return;
  }
  // readWholeFile seeks back to byte 0, so the 8 bytes just read become part of the first record.
  readWholeFile<KLineFileRecord56>(file, out, [&](const KLineFileRecord56& r) {
    return std::make_shared<KLineData>(r, priceScale);
  });
}

// --- Snapshots ---

QuoterAllData::QuoterAllData(const SnapshotFileRecord& record, double priceScale) {
  // Snapshot pe shares the price scale.
  fromBookFile(*this, record, priceScale, priceScale);
}

int QuoterAllData::writeToFile(std::FILE* file, const RecordSet& records, double) const {
  if (file == nullptr) return -1;
  return writeCount(file, fileRecordsOf<QuoterAllData, SnapshotFileRecord>(
                              records, [](const QuoterAllData& q, SnapshotFileRecord& r) {
                                // The scale argument is ignored; snapshot files always use
                                // kSnapshotFileScale for prices and pe, matching the reader below.
                                toBookFile(q, r, kSnapshotFileScale, kSnapshotFileScale);
                              }));
}

void QuoterAllData::readFromFile(std::FILE* file, RecordList& out, double) const {
  if (file == nullptr) return;
  readWholeFile<SnapshotFileRecord>(file, out, [](const SnapshotFileRecord& r) {
    return std::make_shared<QuoterAllData>(r, kSnapshotFileScale);
  });
}

// --- Depth snapshots ---

QuoterDepthData::QuoterDepthData(const DepthFileRecord& record) {
  // Depth pe is stored unscaled.
  fromBookFile(*this, record, kSnapshotFileScale, 1.0);
}

int QuoterDepthData::writeToFile(std::FILE* file, const RecordSet& records, double) const {
  if (file == nullptr) return -1;
  return writeCount(file, fileRecordsOf<QuoterDepthData, DepthFileRecord>(
                              records, [](const QuoterDepthData& q, DepthFileRecord& r) {
                                toBookFile(q, r, kSnapshotFileScale, 1.0);
                              }));
}

void QuoterDepthData::readFromFile(std::FILE* file, RecordList& out, double) const {
  if (file == nullptr) return;
  readWholeFile<DepthFileRecord>(
      file, out, [](const DepthFileRecord& r) { return std::make_shared<QuoterDepthData>(r); });
}

// --- Buy/sell figures ---

int BuySellData::writeToFile(std::FILE* file, const RecordSet& records, double) const {
  if (file == nullptr) return -1;
  return writeCount(file, fileRecordsOf<BuySellData, BuySellFileRecord>(
                              records, [](const BuySellData& b, BuySellFileRecord& r) {
                                // Milliseconds are truncated to seconds, so sub-second parts do
                                // not survive a write and read.
                                r.time = fileSeconds(b.time);
                                r.item1 = b.item1;
                                r.item0 = b.item0;
                              }));
}

void BuySellData::readFromFile(std::FILE* file, RecordList& out, double) const {
  if (file == nullptr) return;
  const int64_t size = fileSize(file);
  // The size serves only as a reservation hint; reading starts at byte 0 and runs to end of file.
  if (size < 0 || fseeko(file, 0, SEEK_SET) != 0) return;
  readRecords<BuySellFileRecord>(file, kUnlimited,
                                 size / static_cast<int64_t>(sizeof(BuySellFileRecord)), out,
                                 [](const BuySellFileRecord& r) {
                                   auto b = std::make_shared<BuySellData>();
                                   b->time = recordMs(r.time);
                                   b->item1 = r.item1;
                                   b->item0 = r.item0;
                                   return b;
                                 });
}

// --- Dividend events ---

int DividData::writeToFile(std::FILE* file, const RecordSet& records, double) const {
  if (file == nullptr) return -1;
  return writeCount(file, fileRecordsOf<DividData, DividFileRecord>(
                              records, [](const DividData& d, DividFileRecord& r) {
                                // Dividend fields are copied as they are, with no scaling or time
                                // conversion.
                                r.time = d.time;
                                r.interest = d.interest;
                                r.stockBonus = d.stockBonus;
                                r.stockGift = d.stockGift;
                                r.allotNum = d.allotNum;
                                r.allotPrice = d.allotPrice;
                                r.gugai = d.gugai;
                                r.dr = d.dr;
                                r.recordDate = d.recordDate;
                              }));
}

void DividData::readFromFile(std::FILE* file, RecordList& out, double) const {
  if (file == nullptr) return;
  // From the current position, with no reservation.
  readRecords<DividFileRecord>(file, kUnlimited, 0, out, [](const DividFileRecord& r) {
    // Each field is read back in the same unconverted form the writer above stores it.
    auto d = std::make_shared<DividData>();
    d->time = r.time;
    d->interest = r.interest;
    d->stockBonus = r.stockBonus;
    d->stockGift = r.stockGift;
    d->allotNum = r.allotNum;
    d->allotPrice = r.allotPrice;
    d->gugai = r.gugai;
    d->dr = r.dr;
    d->recordDate = r.recordDate;
    return d;
  });
}

}  // namespace quoter
