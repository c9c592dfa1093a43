/*
 * Tests utils::Configuration, a store of INI-style sections and keys: parsing, typed lookups,
 * setValue, and loading from files. The ConfigurationFile fixture writes inputs into a temporary
 * directory. The last test loads files while another thread reads, to check that a reader never
 * catches a load half done.
 */
#include "utils/configuration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace {

using Strings = std::vector<std::string>;

// A file in a fresh directory of its own, removed with the fixture.
class ConfigurationFile : public testing::Test {
 protected:
  // Binary mode keeps carriage returns and other bytes exactly as given.
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.file(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  const testsupport::TempDirectory dir_;
};

// By default section and key names are trimmed and lowercased, and a value runs from the first '='
// to any '#' and is trimmed. Lines without '=' or with an empty key are dropped, and a repeated
// key keeps its last value.
TEST(Configuration, ParsesTheFileGrammar) {
  struct Case {
    const char* text;
    const char* section;
    const char* key;
    const char* value;  // nullptr: the key is absent
  };
  const Case kCases[] = {
      {"[ Server1 ]\nport=1", "server1", "port", "1"},
      {"[]\nk=v", "", "k", "v"},
      {"[app]\nKey = a=b # note", "app", "key", "a=b"},
      {"[app]\na=", "app", "a", ""},
      {"[app]\n=x", "app", "", nullptr},
      {"[app]\nx", "app", "x", nullptr},
      {"[x\ny=1", "", "y", "1"},  // "[x" is no header: y lands before any section
      {"k=before\n[app]", "", "k", "before"},
      {"[app]\r\nk=crlf\r\n", "app", "k", "crlf"},
      {"[app]\rk=cr\r", "app", "k", "cr"},
      {"  \t\n[app]\n   \n\tk\t=\tv  \n", "app", "k", "v"},
      {"[app] # comment\nk=1", "app", "k", "1"},
      {"[app]\n# k=1", "app", "k", nullptr},
      {"[app]\nk=1;2", "app", "k", "1;2"},  // ';' is no comment
      {"[app]\nk=#1", "app", "k", ""},
      {"[app]\nk=Mixed Case", "app", "k", "Mixed Case"},
      {"[app]\nk=1\nk=2", "app", "k", "2"},
      {"\xEF\xBB\xBF[app]\nk=1", "app", "k", nullptr},  // a byte-order mark spoils the header
      {"[app]\n[app]]\nk=1", "app]", "k", "1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    utils::Configuration config;
    EXPECT_TRUE(config.parse(c.text));
    EXPECT_EQ(config.getString(c.section, c.key), c.value ? c.value : "");
    const Strings keys = config.getKeys(c.section);
    // The key must be listed once when it has a value and not at all when absent.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), c.key), c.value ? 1 : 0);
  }
}

// The second header of a section, "[APP]" once lowercased, drops that section's earlier keys but
// not those of "other".
TEST(Configuration, RepeatedHeaderDropsOnlyItsOwnKeys) {
  utils::Configuration config;
  config.parse("[app]\na=1\nb=2\n[other]\nc=3\n[APP]\nd=4\n");
  EXPECT_EQ(config.getKeys("app"), Strings({"d"}));
  EXPECT_EQ(config.getKeys("other"), Strings({"c"}));
  EXPECT_EQ(config.getSections(), Strings({"app", "other"}));
}

// With flag 1, getString trims and lowercases both names but getKeys only lowercases. With 0,
// names keep their case, and getString still trims the section name.
TEST(Configuration, LookupNormalisesNamesAsTheFlagSays) {
  utils::Configuration lower("", 1);
  lower.parse("[App]\nlogPath=C:/Logs\n");
  EXPECT_EQ(lower.getString(" APP ", " LogPath "), "C:/Logs");
  EXPECT_EQ(lower.getKeys("APP"), Strings({"logpath"}));
  EXPECT_EQ(lower.getKeys(" app"), Strings());  // getKeys does not trim

  utils::Configuration exact("", 0);
  exact.parse("[App]\nlogPath=C:/Logs\n");
  EXPECT_EQ(exact.getString(" App ", "logPath"), "C:/Logs");
  EXPECT_EQ(exact.getString("app", "logpath"), "");
  EXPECT_EQ(exact.getSections(), Strings({"App"}));
}

// Names are sorted by byte after lowercasing: "A" becomes "a" and so follows "_" (0x5F). The name
// made of bytes above 0x7F sorts after all ASCII names, as std::string compares chars as unsigned.
TEST(Configuration, SectionsAndKeysComeInByteOrder) {
  utils::Configuration config;
  config.parse("[b]\nz=1\n_=1\nA=1\n[a]\n[\xC4\xE3]\n[B2]\n");
  EXPECT_EQ(config.getSections(), Strings({"a", "b", "b2", "\xC4\xE3"}));
  EXPECT_EQ(config.getKeys("b"), Strings({"_", "a", "z"}));
}

// Only a whole signed decimal within int's range is accepted; 2147483648 is one past the maximum.
TEST(Configuration, GetIntAcceptsOnlyWholeDecimalIntegers) {
  struct Case {
    const char* value;
    int expected;
  };
  const int kDefault = -99;
  const Case kCases[] = {
      {"+7", 7},
      {"-2147483648", -2147483648},
      {"2147483647", 2147483647},
      {"2147483648", kDefault},
      {"12abc", kDefault},
      {"1 2", kDefault},
      {"0x10", kDefault},
      {"", kDefault},
      {"1.0", kDefault},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    utils::Configuration config;
    config.setValue("s", "k", c.value);
    EXPECT_EQ(config.getInt("s", "k", kDefault), c.expected);
  }
  utils::Configuration empty;
  EXPECT_EQ(empty.getInt("s", "missing", 5), 5);
}

// Signs, a leading '.', exponents, INF and NAN pass; an exponent without digits, hex floats and
// commas fall back. NaN needs isnan, since it never equals itself.
TEST(Configuration, GetDoubleAcceptsTheDecimalGrammar) {
  struct Case {
    const char* value;
    double expected;
  };
  const double kDefault = -99.5;
  const Case kCases[] = {
      {"1.5e3", 1500},     {"+.5", 0.5},      {"-INF", -std::numeric_limits<double>::infinity()},
      {"1e", kDefault},    {"1e+", kDefault}, {"", kDefault},
      {"0x1p3", kDefault}, {"1,5", kDefault},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    utils::Configuration config;
    config.setValue("s", "k", c.value);
    EXPECT_EQ(config.getDouble("s", "k", kDefault), c.expected);
  }
  utils::Configuration config;
  config.setValue("s", "k", "nan(1)");
  EXPECT_TRUE(std::isnan(config.getDouble("s", "k", 0)));
}

// Items are split at any separator character and trimmed. Empty items stay except one trailing
// one, so "a,," splits into a, "", "" and drops the last. An empty separator set keeps the value
// whole.
TEST(Configuration, GetListSplitsAtEachSeparator) {
  struct Case {
    const char* value;
    const char* separators;
    Strings expected;
  };
  const Case kCases[] = {
      {"a, b,,c,", ",", {"a", "b", "", "c"}},
      {",a", ",", {"", "a"}},
      {"a,,", ",", {"a", ""}},  // only one trailing empty item goes
      {"", ",", {}},
      {",", ",", {""}},
      {"a;b c", "; ", {"a", "b", "c"}},
      {"a b", "", {"a b"}},
      {"1.2.3.4:80 , 5.6.7.8:81", ",", {"1.2.3.4:80", "5.6.7.8:81"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    utils::Configuration config;
    config.setValue("s", "k", c.value);
    EXPECT_EQ(config.getList("s", "k", c.separators), c.expected);
  }
}

// Section and key are also lowercased, so "KEY" later overwrites "key".
TEST(Configuration, SetValueTrimsAndCreatesTheSection) {
  utils::Configuration config;
  config.setValue(" New ", " Key ", "  v a  ");
  EXPECT_EQ(config.getString("new", "key"), "v a");
  EXPECT_EQ(config.getSections(), Strings({"new"}));
  config.setValue("new", "KEY", "w");
  EXPECT_EQ(config.getString("new", "key"), "w");
}

// Quotes around a path are stripped in the constructor and in load. load("") reuses the stored
// path, and loading a new file replaces every section.
TEST_F(ConfigurationFile, LoadReadsTheFileAndStripsQuotes) {
  const std::string path = write("a.ini", "[app]\r\nk = v\r\n[net]\nthreads=4\n");
  utils::Configuration config("\"" + path + "\"", 1);
  EXPECT_EQ(config.path(), path);
  EXPECT_TRUE(config.load(""));
  EXPECT_EQ(config.getString("app", "k"), "v");
  EXPECT_EQ(config.getInt("net", "threads", 0), 4);

  const std::string other = write("b.ini", "[other]\nx=1\n");
  EXPECT_TRUE(config.load("\"" + other + "\""));
  EXPECT_EQ(config.path(), other);
  EXPECT_EQ(config.getSections(), Strings({"other"}));
}

// A missing file, a directory and a deleted stored path all load as success with no sections,
// wiping the previous contents. The empty-path pass deletes the file, so each pass rewrites it.
TEST_F(ConfigurationFile, UnreadablePathsLoadEmptyAndSucceed) {
  const std::string path = write("a.ini", "[app]\nk=v\n");
  for (const std::string& missing : {dir_.file("missing.ini"), dir_.path(), std::string()}) {
    SCOPED_TRACE(missing);
    utils::Configuration config;
    ASSERT_TRUE(config.load(path));
    ASSERT_EQ(config.getString("app", "k"), "v");
    if (missing.empty()) std::filesystem::remove(path);
    EXPECT_TRUE(config.load(missing));  // empty: the stored path, now gone
    EXPECT_EQ(config.getSections(), Strings());
    write("a.ini", "[app]\nk=v\n");
  }
}

// One byte over kMaxFileBytes, load fails and still empties the store, dropping "old"; at exactly
// the limit the file loads.
TEST_F(ConfigurationFile, OversizedFileIsRefused) {
  const std::string path = dir_.file("big.ini");
  {
    std::ofstream out(path, std::ios::binary);
    out << "[app]\nk=v\n";
  }
  // Sparse: the size is over the limit without writing it.
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(utils::Configuration::kMaxFileBytes + 1)), 0);
  utils::Configuration config;
  config.setValue("old", "k", "v");
  EXPECT_FALSE(config.load(path));
  EXPECT_EQ(config.getSections(), Strings());

  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(utils::Configuration::kMaxFileBytes)), 0);
  EXPECT_TRUE(config.load(path));
  EXPECT_EQ(config.getString("app", "k"), "v");
}

TEST_F(ConfigurationFile, ReadersSeeWholeLoads) {
  // Two files with the same keys and different values: a reader must never see a mix.
  std::string a = "[s]\n", b = "[s]\n";
  for (int i = 0; i < 200; ++i) {
    a += "k" + std::to_string(i) + "=a\n";
    b += "k" + std::to_string(i) + "=b\n";
  }
  const std::string pathA = write("a.ini", a), pathB = write("b.ini", b);
  utils::Configuration config;
  // Loaded before the reader starts, so its first look finds all 200 keys.
  config.load(pathA);
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  // Every complete load has 200 keys under "s", so any other count means the reader saw the table
  // mid-load.
  std::thread reader([&] {
    while (!stop) {
      const Strings keys = config.getKeys("s");
      if (keys.size() != 200) ++mixed;
    }
  });
  for (int i = 0; i < 200; ++i) config.load(i % 2 ? pathA : pathB);
  stop = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
