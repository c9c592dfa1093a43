#pragma once

// Readers of the market data that the terminal keeps under its data directory: one K-line file
// per instrument and period ("SH/86400/600000.DAT"), one directory of per-day tick files per
// instrument ("SZ/0/000001/"), and raw BSON files. The K-line reader seeks to the wanted range
// with probes one chunk apart instead of converting the whole file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quoter/klinedatadef.h"

namespace se {

// The query's open start (1890-01-01 00:00 UTC+8) and end, and its "no limit" count.
inline constexpr int64_t kOpenStartMs = -2524550400000;
inline constexpr int64_t kOpenEndMs = 2147483646000;
inline constexpr int32_t kNoCountLimit = 2147483647;

// Result codes of the readers.
inline constexpr int kLocalDataOk = 0;
inline constexpr int kLocalDataBadType = -309;   // readLocalData: neither K-lines nor ticks
inline constexpr int kKLineFileBadType = -75;    // readKLineDatFile: not K-lines
inline constexpr int kKLineFileNotOpened = -86;  // also for a refused path or data directory
inline constexpr int kKLineFileTooShort = -90;   // fewer than 8 bytes

struct LocalDataRequest {
  std::string market;  // upper case
  std::string code;    // without the market
  int32_t dataType = 0;
  int64_t periodMs = 0;  // 0 for ticks
};

struct LocalDataRange {
  int64_t startMs = kOpenStartMs;  // inclusive; kOpenStartMs means unbounded
  int64_t endMs = kOpenEndMs;      // inclusive
  int32_t count = kNoCountLimit;   // the latest this many records
};

// True for a text that names exactly one entry inside a directory: not empty, not "." or "..",
// and without '/', '\\' or control bytes (NUL included). Market codes and instrument codes
// from scripts and from the peer must pass before they become part of a path.
bool isPathComponent(std::string_view text);

// The path relative to the data directory: "%s/%ld/%s.DAT" for K-lines and "%1%/%2%/%3%/" for
// ticks, filled with the market, the period in whole seconds and the code, case kept. Empty
// for another data type, or when the market or the code is not a path component.
std::string makeDatFilePath(const LocalDataRequest& request);

// "%s/%ld/%s_%d.bo": a raw BSON file of the market, period and code for the data type. Empty
// when the market or the code is not a path component.
std::string makeBoFilePath(std::string_view market, int64_t periodMs, std::string_view code,
                           int32_t dataType);

// A descriptor opened under the data directory; closed with the object.
class DataEntry {
 public:
  DataEntry() = default;
  explicit DataEntry(int fd) : fd_(fd) {}
  ~DataEntry();
  DataEntry(DataEntry&& other) noexcept;
  DataEntry& operator=(DataEntry&& other) noexcept;

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The one way a relative path under the data directory is opened, for reading. dataDir (UTF-8)
// must be an absolute path to a directory; it may be or pass through a link, which is resolved
// once. Below it nothing is followed: every component of relative must be a path component and
// is opened without following links, a relative path ending in '/' names a directory and any
// other a regular file. A link, FIFO, device or socket reads as missing, and opening never
// waits for a writer. Nothing (not open) when refused or missing.
DataEntry openDataEntry(const std::string& dataDir, std::string_view relative);

// Dispatches on request.dataType: K-lines to readKLineDatFile, ticks to readTickDatDir, any
// other type -309 with out untouched. Records are appended in ascending time order.
int readLocalData(quoter::RecordList& out, const std::string& dataDir,
                  const LocalDataRequest& request, const LocalDataRange& range);

// Bars with startMs <= time <= endMs, the last `count` of them; reading stops at the first bar
// at or after endMs. 0, or -75, -86 (no file, refused path) or -90 (under 8 bytes).
int readKLineDatFile(quoter::RecordList& out, const std::string& dataDir,
                     const LocalDataRequest& request, const LocalDataRange& range);

// Ticks of the day files whose UTC+8 day meets the range, the last `count` of them. Day files
// are read newest first until more than `count` ticks are held. Always 0: a missing directory
// or file only contributes nothing.
int readTickDatDir(quoter::RecordList& out, const std::string& dataDir,
                   const LocalDataRequest& request, const LocalDataRange& range);

// The data directory and a relative path as one text, for messages.
std::string joinedDataPath(const std::string& dataDir, std::string_view relative);

inline constexpr const char* kBsonFileError = "Failed to open BSON file: ";

// The whole file's bytes, opened as openDataEntry opens it; throws std::runtime_error
// kBsonFileError + joinedDataPath(dataDir, relative) for a file that cannot be read.
std::string readBsonFile(const std::string& dataDir, std::string_view relative);

}  // namespace se
