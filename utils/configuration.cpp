/*
 * Holds an INI-style file as a map from section names to key-value maps and answers typed lookups
 * on it. load reads the whole file with readWholeFile. parseText builds a fresh map without the
 * lock, and parse swaps it in under the recursive mutex, so readers see either the old contents or
 * the new ones. getString, the typed getters built on it, and setValue trim names and lower them
 * when lowerCase is set, as parsing does. Missing sections, keys or numbers give empty strings,
 * empty lists or the caller's default.
 */
#include "utils/configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <utility>

#include "utils/number_parse.h"
#include "utils/string_utils.h"

namespace utils {
namespace {

// kFailed: over the size limit or a read error; never parsed.
enum class ReadResult { kRead, kNotOpened, kFailed };

// The whole file, byte for byte. The size from fstat is only a hint (files in /proc report 0):
// the read stops at the end of the file or past the limit, whichever comes first.
ReadResult readWholeFile(const std::string& path, std::string& text) {
  text.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ReadResult::kNotOpened;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // A directory is reported as not opened, so load treats it as a missing file instead of failing
  // on read.
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) return ReadResult::kNotOpened;
  if (info.st_size > 0) {
    if (static_cast<uint64_t>(info.st_size) > Configuration::kMaxFileBytes) {
      return ReadResult::kFailed;
    }
    // The reserve only avoids regrowth; the loop below still reads until end of file, whatever
    // fstat reported.
    text.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      // A read interrupted by a signal is retried instead of being taken as a failure.
      if (errno == EINTR) continue;
      text.clear();  // half a file is not parsed
      return ReadResult::kFailed;
    }
    text.append(buffer, static_cast<std::size_t>(got));
    // Checked after every append because st_size may be 0 or stale; text can pass the limit by at
    // most one buffer before this stops it.
    if (text.size() > Configuration::kMaxFileBytes) {
      text.clear();
      return ReadResult::kFailed;
    }
  }
  return ReadResult::kRead;
}

std::string lowerIf(int flag, const std::string& text) { return flag ? toLower(text) : text; }

}  // namespace

Configuration::Configuration(const std::string& path, int lowerCase)
    : path_(stripQuotes(path)), lowerCase_(lowerCase) {}

Configuration::~Configuration() = default;

bool Configuration::load(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!path.empty()) path_ = stripQuotes(path);
  std::string text;
  // Only kFailed returns false. A file that cannot be opened is parsed as empty text, so sections_
  // becomes empty and load still returns true.
  if (readWholeFile(path_, text) == ReadResult::kFailed) {
    sections_.clear();
    return false;
  }
  return parse(text);
}

Configuration::Sections Configuration::parseText(const std::string& text) const {
  Sections sections;
  Section* current = nullptr;
  std::string currentName;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of("\r\n");
    std::string_view line = trimView(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);

    // A '#' anywhere cuts off the rest of the line, including inside a value: "a = x#y" stores
    // "x".
    line = trimView(line.substr(0, line.find('#')));
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      currentName = lowerIf(lowerCase_, std::string(trimView(line.substr(1, line.size() - 2))));
      // Assigning a fresh Section means a repeated header drops the keys gathered under the
      // earlier section of that name.
      current = &(sections[currentName] = Section());
      continue;
    }
    const std::size_t equals = line.find('=');
    // Lines without '=' or with an empty key are skipped. Only the first '=' splits the line, so
    // "a=b=c" stores "b=c" under "a".
    if (equals == std::string_view::npos || equals == 0) continue;
    // Keys that come before any header go into the section with an empty name.
    if (current == nullptr) current = &sections[currentName];
    const std::string key = lowerIf(lowerCase_, std::string(trimView(line.substr(0, equals))));
    (*current)[key] = std::string(trimView(line.substr(equals + 1)));
  }
  return sections;
}

bool Configuration::parse(const std::string& text) {
  Sections parsed = parseText(text);
  // The lock is held only for the swap. load already holds the lock, which the recursive mutex
  // permits.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  sections_.swap(parsed);
  return true;
}

std::string Configuration::normalizeName(const std::string& name) const {
  return lowerIf(lowerCase_, std::string(trimView(name)));
}

std::string Configuration::getString(const std::string& section, const std::string& key) const {
  const std::string sectionName = normalizeName(section);
  const std::string keyName = normalizeName(key);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto found = sections_.find(sectionName);
  if (found == sections_.end()) return {};
  const auto value = found->second.find(keyName);
  return value == found->second.end() ? std::string() : value->second;
}

int Configuration::getInt(const std::string& section, const std::string& key, int def) const {
  return parseInt32Strict(getString(section, key)).value_or(def);
}

double Configuration::getDouble(const std::string& section, const std::string& key,
                                double def) const {
  return parseDoubleStrict(getString(section, key)).value_or(def);
}

std::vector<std::string> Configuration::getList(const std::string& section, const std::string& key,
                                                const std::string& separators) const {
  const std::string value = getString(section, key);
  std::vector<std::string> items;
  if (value.empty()) return items;
  std::string_view rest(value);
  for (;;) {
    // Each character of separators counts as a separator on its own.
    const std::size_t cut = rest.find_first_of(separators);
    items.emplace_back(trimView(rest.substr(0, cut)));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  // Only one trailing empty item is dropped: "a,b,," gives a, b and one empty item, and "a,,b"
  // keeps its empty middle item.
  if (items.back().empty()) items.pop_back();
  return items;
}

std::vector<std::string> Configuration::getSections() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (const auto& entry : sections_) names.push_back(entry.first);
  return names;
}

std::vector<std::string> Configuration::getKeys(const std::string& section) const {
  // Unlike getString, this does not trim the section name, so " main " finds nothing because
  // stored names are trimmed.
  const std::string name = lowerIf(lowerCase_, section);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<std::string> keys;
  const auto found = sections_.find(name);
  if (found == sections_.end()) return keys;
  keys.reserve(found->second.size());
  for (const auto& entry : found->second) keys.push_back(entry.first);
  return keys;
}

void Configuration::setValue(const std::string& section, const std::string& key,
                             const std::string& value) {
  const std::string sectionName = normalizeName(section);
  const std::string keyName = normalizeName(key);
  // The value is trimmed as parsing does, so set values and loaded values compare alike.
  std::string trimmed(trimView(value));
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  sections_[sectionName][keyName] = std::move(trimmed);
}

std::string Configuration::path() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return path_;
}

}  // namespace utils
