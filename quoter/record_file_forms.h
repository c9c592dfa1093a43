#pragma once

// Binary file forms of K-line bars, snapshots, depth snapshots, buy/sell figures and dividend
// events: little-endian, two's complement, fields at the offsets below and nothing in between.
// Prices are int32 scaled by a price scale (see scaledPrice); times are int32 seconds or int64
// ms. The record classes read and write whole files of them (readFromFile, writeToFile), and
// K-lines, snapshots and depth snapshots are also built from one file record.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace quoter {

static_assert(std::endian::native == std::endian::little, "the file forms are little-endian");
static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4);

// A K-line file that starts with these 8 bytes holds 64-byte records after them; any other file
// holds 56-byte records from its first byte.
inline constexpr int64_t kKLineFileHeader = 0x7FFFFFFFFFFFFFFE;

// Scales of the snapshot class's own reader and writer and of everything of the depth form.
inline constexpr double kSnapshotFileScale = 1000;

struct KLineFileRecord56 {
  int32_t time;  // seconds
  int32_t open;  // this and the other prices: x price scale
  int32_t high;
  int32_t low;
  int32_t close;
  int32_t settelementPrice;
  int32_t volume;  // low 32 bits
  int32_t padding28;
  int64_t amount;  // truncated toward zero
  int32_t openInterest;
  float dr;       // written, never read back
  float totaldr;  // written, never read back
  int32_t preClose;
};

struct KLineFileRecord64 {
  int32_t time;
  int32_t open;
  int32_t high;
  int32_t low;
  int32_t close;
  int32_t settelementPrice;
  int32_t volume;
  int32_t padding28;
  int64_t amount;
  int32_t openInterest;
  float dr;
  float totaldr;
  int32_t preClose;
  int32_t suspendFlag;
  int32_t padding60;
};

// 144 bytes per snapshot, prices x price scale.
struct SnapshotFileRecord {
  int64_t time;       // ms
  int32_t lastPrice;  // this and the other prices: x scale
  int32_t padding12;
  int64_t amount;  // truncated toward zero
  int32_t volume;  // low 32 bits
  int32_t openInt;
  int32_t lastSettlementPrice;
  int32_t transactionNum;  // low 32 bits
  float pe;                // x scale, not rounded
  int32_t open;
  int32_t high;
  int32_t low;
  int32_t settlementPrice;
  int32_t lastClose;
  int32_t askPrice[5];
  int32_t askVol[5];  // low 32 bits each
  int32_t bidPrice[5];
  int32_t bidVol[5];
};

// 224 bytes per depth snapshot: the snapshot's head with ten levels, prices x 1000.
struct DepthFileRecord {
  int64_t time;       // ms
  int32_t lastPrice;  // this and the other prices: x scale
  int32_t padding12;
  int64_t amount;  // truncated toward zero
  int32_t volume;  // low 32 bits
  int32_t openInt;
  int32_t lastSettlementPrice;
  int32_t transactionNum;  // low 32 bits
  float pe;                // not scaled
  int32_t open;
  int32_t high;
  int32_t low;
  int32_t settlementPrice;
  int32_t lastClose;
  int32_t askPrice[10];
  int32_t askVol[10];
  int32_t bidPrice[10];
  int32_t bidVol[10];
};

struct BuySellFileRecord {
  int32_t time;  // seconds
  int32_t padding4;
  int64_t item1;
  int64_t item0;
};

struct DividFileRecord {
  int64_t reserved0;  // written as 0, never read
  int64_t time;
  double interest;
  double stockBonus;
  double stockGift;
  double allotNum;
  double allotPrice;
  int32_t gugai;
  int32_t padding60;
  double dr;
  int64_t recordDate;
};

#define QUOTER_FILE_OFFSET(Record, field, offset) \
  static_assert(offsetof(Record, field) == (offset), #Record "." #field);

static_assert(sizeof(KLineFileRecord56) == 56);
static_assert(sizeof(KLineFileRecord64) == 64);
QUOTER_FILE_OFFSET(KLineFileRecord56, volume, 24)
QUOTER_FILE_OFFSET(KLineFileRecord56, amount, 32)
QUOTER_FILE_OFFSET(KLineFileRecord56, openInterest, 40)
QUOTER_FILE_OFFSET(KLineFileRecord56, dr, 44)
QUOTER_FILE_OFFSET(KLineFileRecord56, preClose, 52)
QUOTER_FILE_OFFSET(KLineFileRecord64, amount, 32)
QUOTER_FILE_OFFSET(KLineFileRecord64, openInterest, 40)
QUOTER_FILE_OFFSET(KLineFileRecord64, totaldr, 48)
QUOTER_FILE_OFFSET(KLineFileRecord64, preClose, 52)
QUOTER_FILE_OFFSET(KLineFileRecord64, suspendFlag, 56)

static_assert(sizeof(SnapshotFileRecord) == 144);
static_assert(sizeof(DepthFileRecord) == 224);
QUOTER_FILE_OFFSET(SnapshotFileRecord, amount, 16)
QUOTER_FILE_OFFSET(SnapshotFileRecord, transactionNum, 36)
QUOTER_FILE_OFFSET(SnapshotFileRecord, pe, 40)
QUOTER_FILE_OFFSET(SnapshotFileRecord, lastClose, 60)
QUOTER_FILE_OFFSET(SnapshotFileRecord, askPrice, 64)
QUOTER_FILE_OFFSET(SnapshotFileRecord, askVol, 84)
QUOTER_FILE_OFFSET(SnapshotFileRecord, bidPrice, 104)
QUOTER_FILE_OFFSET(SnapshotFileRecord, bidVol, 124)
QUOTER_FILE_OFFSET(DepthFileRecord, lastClose, 60)
QUOTER_FILE_OFFSET(DepthFileRecord, askPrice, 64)
QUOTER_FILE_OFFSET(DepthFileRecord, askVol, 104)
QUOTER_FILE_OFFSET(DepthFileRecord, bidPrice, 144)
QUOTER_FILE_OFFSET(DepthFileRecord, bidVol, 184)

static_assert(sizeof(BuySellFileRecord) == 24);
QUOTER_FILE_OFFSET(BuySellFileRecord, item1, 8)
QUOTER_FILE_OFFSET(BuySellFileRecord, item0, 16)

static_assert(sizeof(DividFileRecord) == 80);
QUOTER_FILE_OFFSET(DividFileRecord, time, 8)
QUOTER_FILE_OFFSET(DividFileRecord, allotPrice, 48)
QUOTER_FILE_OFFSET(DividFileRecord, gugai, 56)
QUOTER_FILE_OFFSET(DividFileRecord, dr, 64)
QUOTER_FILE_OFFSET(DividFileRecord, recordDate, 72)

#undef QUOTER_FILE_OFFSET

// value x scale rounded half away from zero, then reduced modulo 2^32 into an int32 (the low
// 32 bits of the integer, however large); 0 when the product is NaN or infinite.
int32_t scaledPrice(double value, double scale);

}  // namespace quoter
