#include "client/local_data.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "quoter/period_ends.h"
#include "quoter/quote_data_decoder.h"
#include "quoter/record_file_forms.h"
#include "utils/text_codec.h"

namespace se {

namespace {

constexpr double kPriceScale = 1000.0;
constexpr int64_t kBufferBytes = 65536;

enum class EntryKind { kPassage, kListing, kFile };

// One name below dir, never through a link. A file is opened non-blocking, so that a FIFO
// cannot hold the caller until a writer comes, and is kept only when it is a regular file.
DataEntry openBelow(int dir, const std::string& name, EntryKind kind) {
  constexpr int kCommon = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  switch (kind) {
    case EntryKind::kPassage:
      return DataEntry(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | kCommon));
    case EntryKind::kListing:
      return DataEntry(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | kCommon));
    case EntryKind::kFile:
      break;
  }
  DataEntry file(::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | kCommon));
  struct stat st;
  // O_NONBLOCK does not change reads of a regular file, so it may stay.
  if (!file.isOpen() || ::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return file;
}

// The names in a directory opened for listing, "." and ".." left out.
std::vector<std::string> namesIn(const DataEntry& dir) {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given: it gets a copy.
  const int copy = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// A regular file under the data directory, opened read-only and shared with the terminal that
// may be writing it.
class ReadOnlyFile {
 public:
  // A relative path ending in '/' names a directory, which is no file.
  ReadOnlyFile(const std::string& dataDir, std::string_view relative)
      : entry_(relative.ends_with('/') ? DataEntry() : openDataEntry(dataDir, relative)) {}
  explicit ReadOnlyFile(DataEntry entry) : entry_(std::move(entry)) {}

  bool isOpen() const { return entry_.isOpen(); }

  std::optional<int64_t> size() const {
    struct stat st;
    if (::fstat(entry_.fd(), &st) != 0) return std::nullopt;
    return static_cast<int64_t>(st.st_size);
  }

  // Up to n bytes at offset; fewer only at the end of the file or on an error.
  int64_t readAt(void* data, int64_t n, int64_t offset) const {
    int64_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(entry_.fd(), static_cast<char*>(data) + done,
                                  static_cast<size_t>(n - done), offset + done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += got;
    }
    return done;
  }

 private:
  DataEntry entry_;
};

template <typename Record>
int64_t recordTimeMs(const Record& record) {
  return int64_t{record.time} * 1000;
}

// Drops all but the last `count` of the records appended after `base` (none for count <= 0).
void keepLast(quoter::RecordList& out, size_t base, int64_t count) {
  const size_t appended = out.size() - base;
  const size_t keep = count <= 0 ? 0 : static_cast<size_t>(std::min<int64_t>(count, appended));
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(base),
            out.end() - static_cast<std::ptrdiff_t>(keep));
}

// Probes one record at from, from + chunk, ... and gives the offset of the last probe before the
// first record later than `limit` (or before the first failed read); `from` itself when there is
// none.
template <typename Record>
int64_t lastProbeNotAfter(const ReadOnlyFile& file, int64_t from, int64_t chunk, int64_t limit) {
  int64_t found = from;
  for (int64_t probe = from;; probe += chunk) {
    Record record;
    if (file.readAt(&record, sizeof record, probe) != static_cast<int64_t>(sizeof record)) break;
    if (recordTimeMs(record) > limit) break;
    found = probe;
  }
  return found;
}

// The records from offset on with startMs <= time <= endMs, read a chunk at a time; the first
// record at or after endMs ends the reading, and so does a short read (a partial record at the
// end of the file is not used).
template <typename Record>
void appendRecordsFrom(const ReadOnlyFile& file, int64_t offset, int64_t chunk,
                       const LocalDataRange& range, quoter::RecordList& out) {
  constexpr int64_t kSize = sizeof(Record);
  std::vector<char> buffer(kBufferBytes);
  for (;;) {
    const int64_t got = file.readAt(buffer.data(), chunk, offset);
    for (int64_t at = 0; at + kSize <= got; at += kSize) {
      Record record;
      std::memcpy(&record, buffer.data() + at, kSize);
      const int64_t t = recordTimeMs(record);
      if (t >= range.startMs && t <= range.endMs) {
        out.push_back(std::make_shared<quoter::KLineData>(record, kPriceScale));
      }
      if (t >= range.endMs) return;
    }
    if (got < chunk) return;
    offset += got;
  }
}

template <typename Record>
void readKLineRecords(const ReadOnlyFile& file, int64_t first, const LocalDataRange& range,
                      quoter::RecordList& out) {
  constexpr int64_t kSize = sizeof(Record);
  // A whole number of records, so every probe lands on a record boundary.
  constexpr int64_t kChunk = kBufferBytes - kBufferBytes % kSize;
  int64_t offset = first;
  if (range.startMs != kOpenStartMs) {
    offset = lastProbeNotAfter<Record>(file, first, kChunk, range.startMs);
  }
  if (range.count != kNoCountLimit) {
    const int64_t m = lastProbeNotAfter<Record>(file, offset, kChunk, range.endMs);
    // 64-bit and clamped: a huge count from a script must not jump past the end.
    offset = std::clamp(m - int64_t{range.count} * kSize, offset, m);
  }

  const size_t base = out.size();
  appendRecordsFrom<Record>(file, offset, kChunk, range, out);
  if (range.count != kNoCountLimit) keepLast(out, base, range.count);
}

// Like atoll (leading white space, a sign, digits), but saturating instead of overflowing.
int64_t leadingNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulated negatively: the negative range is one larger.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (value < (kMin + digit) / 10) {
      value = kMin;
      continue;
    }
    value = value * 10 - digit;
  }
  if (negative) return value;
  return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
}

// The ticks of one day file with startMs <= time <= endMs, in file order.
quoter::RecordList readTickFile(const ReadOnlyFile& file, const LocalDataRange& range) {
  quoter::RecordList kept;
  if (!file.isOpen()) return kept;
  const std::optional<int64_t> size = file.size();
  if (!size) return kept;
  constexpr int64_t kSize = sizeof(quoter::SnapshotFileRecord);
  constexpr int64_t kChunk = kBufferBytes - kBufferBytes % kSize;
  const int64_t end = *size / kSize * kSize;
  std::vector<char> buffer(kChunk);
  for (int64_t offset = 0; offset < end;) {
    const int64_t got = file.readAt(buffer.data(), std::min(kChunk, end - offset), offset);
    const int64_t whole = got / kSize;
    for (int64_t i = 0; i < whole; ++i) {
      quoter::SnapshotFileRecord record;
      std::memcpy(&record, buffer.data() + i * kSize, kSize);
      if (record.time >= range.startMs && record.time <= range.endMs) {
        kept.push_back(std::make_shared<quoter::QuoterAllData>(record, kPriceScale));
      }
    }
    if (got < std::min(kChunk, end - offset)) break;
    offset += got;
  }
  return kept;
}

}  // namespace

bool isPathComponent(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F;
  });
}

std::string makeDatFilePath(const LocalDataRequest& request) {
  if (!isPathComponent(request.market) || !isPathComponent(request.code)) return {};
  const int64_t seconds = request.periodMs / 1000;
  if (request.dataType == quoter::data_type::kBar) {
    return fmt::format("{}/{}/{}.DAT", request.market, seconds, request.code);
  }
  if (request.dataType == quoter::data_type::kTick) {
    return fmt::format("{}/{}/{}/", request.market, seconds, request.code);
  }
  return {};
}

std::string makeBoFilePath(std::string_view market, int64_t periodMs, std::string_view code,
                           int32_t dataType) {
  if (!isPathComponent(market) || !isPathComponent(code)) return {};
  return fmt::format("{}/{}/{}_{}.bo", market, periodMs / 1000, code, dataType);
}

DataEntry::~DataEntry() {
  if (fd_ >= 0) ::close(fd_);
}

DataEntry::DataEntry(DataEntry&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataEntry& DataEntry::operator=(DataEntry&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataEntry openDataEntry(const std::string& dataDir, std::string_view relative) {
  if (relative.empty()) return {};
  const bool directory = relative.back() == '/';
  if (directory) relative.remove_suffix(1);
  std::vector<std::string> parts;
  for (size_t pos = 0;;) {
    const size_t slash = relative.find('/', pos);
    const std::string_view part =
        relative.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
    if (!isPathComponent(part)) return {};
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  const std::string root = utils::toNativePath(dataDir);
  if (root.empty() || root.front() != '/') return {};
  DataEntry dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (size_t i = 0; dir.isOpen() && i + 1 < parts.size(); ++i) {
    dir = openBelow(dir.fd(), parts[i], EntryKind::kPassage);
  }
  if (!dir.isOpen()) return {};
  return openBelow(dir.fd(), parts.back(), directory ? EntryKind::kListing : EntryKind::kFile);
}

int readLocalData(quoter::RecordList& out, const std::string& dataDir,
                  const LocalDataRequest& request, const LocalDataRange& range) {
  if (request.dataType == quoter::data_type::kBar)
    return readKLineDatFile(out, dataDir, request, range);
  if (request.dataType == quoter::data_type::kTick)
    return readTickDatDir(out, dataDir, request, range);
  return kLocalDataBadType;
}

int readKLineDatFile(quoter::RecordList& out, const std::string& dataDir,
                     const LocalDataRequest& request, const LocalDataRange& range) {
  if (request.dataType != quoter::data_type::kBar) return kKLineFileBadType;
  const ReadOnlyFile file(dataDir, makeDatFilePath(request));
  if (!file.isOpen()) return kKLineFileNotOpened;
  int64_t head = 0;
  if (file.readAt(&head, sizeof head, 0) != static_cast<int64_t>(sizeof head)) {
    return kKLineFileTooShort;
  }
  if (head == quoter::kKLineFileHeader) {
    readKLineRecords<quoter::KLineFileRecord64>(file, sizeof head, range, out);
  } else {
    readKLineRecords<quoter::KLineFileRecord56>(file, 0, range, out);
  }
  return kLocalDataOk;
}

int readTickDatDir(quoter::RecordList& out, const std::string& dataDir,
                   const LocalDataRequest& request, const LocalDataRange& range) {
  const DataEntry dir = openDataEntry(dataDir, makeDatFilePath(request));
  if (!dir.isOpen()) return kLocalDataOk;

  // Sorted by name: the listing order of the file system is arbitrary, and of two files of one
  // day the later name wins.
  std::vector<std::string> names = namesIn(dir);
  std::sort(names.begin(), names.end());

  std::map<int64_t, std::string> days;  // UTC+8 day start -> file name
  for (const std::string& name : names) {
    const int64_t number = leadingNumber(std::filesystem::path(name).stem().string());
    const auto date = static_cast<int32_t>(static_cast<uint32_t>(number));
    if (date == 0) continue;
    const int64_t midnight = quoter::dateTimeToMs(date, 0);
    const int64_t dayStart =
        midnight - quoter::floorMod(midnight + quoter::kUtc8Ms, quoter::kDayMs);
    if (dayStart <= range.endMs && dayStart + quoter::kDayMs - 1 >= range.startMs) {
      days[dayStart] = name;
    }
  }

  // Newest day first, until more than `count` ticks are held.
  std::vector<quoter::RecordList> newestFirst;
  int64_t held = 0;
  for (auto it = days.rbegin(); it != days.rend(); ++it) {
    newestFirst.push_back(
        readTickFile(ReadOnlyFile(openBelow(dir.fd(), it->second, EntryKind::kFile)), range));
    held += static_cast<int64_t>(newestFirst.back().size());
    if (held > range.count) break;
  }
  int64_t skip = held > range.count ? held - std::max<int64_t>(range.count, 0) : 0;
  out.reserve(out.size() + static_cast<size_t>(held - skip));
  for (auto day = newestFirst.rbegin(); day != newestFirst.rend(); ++day) {
    const int64_t dropped = std::min<int64_t>(skip, static_cast<int64_t>(day->size()));
    skip -= dropped;
    out.insert(out.end(), std::make_move_iterator(day->begin() + dropped),
               std::make_move_iterator(day->end()));
  }
  return kLocalDataOk;
}

std::string joinedDataPath(const std::string& dataDir, std::string_view relative) {
  const bool separate = !dataDir.empty() && dataDir.back() != '/';
  return dataDir + (separate ? "/" : "") + std::string(relative);
}

std::string readBsonFile(const std::string& dataDir, std::string_view relative) {
  const ReadOnlyFile file(dataDir, relative);
  const std::optional<int64_t> size = file.isOpen() ? file.size() : std::nullopt;
  if (!size) throw std::runtime_error(kBsonFileError + joinedDataPath(dataDir, relative));
  std::string bytes(static_cast<size_t>(*size), '\0');
  bytes.resize(static_cast<size_t>(file.readAt(bytes.data(), *size, 0)));
  return bytes;
}

}  // namespace se
