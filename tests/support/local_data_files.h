#pragma once

// Test-side writer of the terminal's local market-data files. Every field is written
// little-endian at its documented offset, byte by byte, without the record structs or writers
// of the code under test, so the readers and this writer cannot share a mistake.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// One K-line record as stored: prices are the scaled integers.
struct StoredBar {
  int32_t seconds = 0;
  int32_t open = 0;
  int32_t high = 0;
  int32_t low = 0;
  int32_t close = 0;
  int32_t settlement = 0;
  int32_t volume = 0;
  int64_t amount = 0;
  int32_t openInterest = 0;
  float dr = 1.0f;
  float totaldr = 1.0f;
  int32_t preClose = 0;
  int32_t suspendFlag = 0;  // 64-byte form only
};

// One tick record as stored (the fields the tests look at; the rest are written as 0).
struct StoredTick {
  int64_t ms = 0;
  int32_t lastPrice = 0;
  int64_t amount = 0;
  int32_t volume = 0;
  int32_t open = 0;
  int32_t high = 0;
  int32_t low = 0;
  int32_t lastClose = 0;
  int32_t askPrice1 = 0;
  int32_t bidPrice1 = 0;
};

// With the header: the 8 header bytes, then 64-byte records. Without it: 56-byte records.
std::string kLineFileBytes(const std::vector<StoredBar>& bars, bool withHeader);
// 144-byte records, no header.
std::string tickFileBytes(const std::vector<StoredTick>& ticks);

// Writes the bytes, creating the parent directories.
void writeBytes(const std::filesystem::path& path, const std::string& bytes);

// Bar i of a generated series: `seconds` apart from firstSeconds, prices rising with i.
StoredBar generatedBar(int i, int32_t firstSeconds, int32_t stepSeconds);
// Tick k of a day: 09:30:00 UTC+8 of the day plus k minutes, prices from `base` and k.
StoredTick generatedTick(int k, int64_t dayStartMs, int32_t base);

}  // namespace testsupport
