#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace utils {

// An INI-style file held in memory and read by section and key. Nothing is written back; values
// set at run time live only in memory. Every member locks one recursive mutex, so a store may be
// shared between threads and a reader sees either the old or the new contents of a load.
//
// Format, one line at a time (lines end at every CR and every LF): blanks trimmed; '#' starts
// a comment anywhere; "[name]" starts a section (a repeated header empties that section);
// "key = value" splits at the first '=' (a line starting with '=' or without one is ignored);
// keys before any header belong to the section "". No quoting, escapes or continuations.
// With the lower-case flag, section names and keys are lower-cased (ASCII only) when stored and
// looked up. Values keep their bytes and case.
class Configuration {
 public:
  // Files above this size are refused: no configuration comes near it, and reading one would
  // only cost memory.
  static constexpr uint64_t kMaxFileBytes = 64ull << 20;

  explicit Configuration(const std::string& path = std::string(), int lowerCase = 1);
  virtual ~Configuration();

  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  // Reads the file at `path` (quotes stripped; the stored path when empty) and parses it. A
  // file that cannot be opened reads as empty text and still gives true, so the store ends up
  // empty. Only a file over kMaxFileBytes or a failing read gives false (store emptied too).
  bool load(const std::string& path = std::string());

  // Replaces the whole contents with those of `text`. Always true.
  bool parse(const std::string& text);

  // The value, or "" when the section or key is absent. Both names are trimmed.
  std::string getString(const std::string& section, const std::string& key) const;

  // The value when all of it is an optional sign and decimal digits within int32, else `def`.
  int getInt(const std::string& section, const std::string& key, int def) const;

  // The value when all of it is a decimal number (optional sign, digits with an optional '.',
  // optional exponent) or inf, infinity, nan, nan(...) in any case with an optional sign, else
  // `def`. Independent of the process locale.
  double getDouble(const std::string& section, const std::string& key, double def) const;

  // The value split at every character of `separators`, each item trimmed; one empty last item
  // is dropped. "a, b,,c," gives a, b, "", c; an empty value gives nothing.
  std::vector<std::string> getList(const std::string& section, const std::string& key,
                                   const std::string& separators) const;

  std::vector<std::string> getSections() const;

  // Keys of the section in byte order; the name is lower-cased but not trimmed.
  std::vector<std::string> getKeys(const std::string& section) const;

  // Memory only; creates the section when missing. All three are trimmed.
  void setValue(const std::string& section, const std::string& key, const std::string& value);

  std::string path() const;

 private:
  using Section = std::map<std::string, std::string>;
  using Sections = std::map<std::string, Section>;

  // Trimmed and, with the flag, lower-cased.
  std::string normalizeName(const std::string& name) const;
  Sections parseText(const std::string& text) const;

  mutable std::recursive_mutex mutex_;
  std::string path_;
  const int lowerCase_;
  Sections sections_;
};

}  // namespace utils
