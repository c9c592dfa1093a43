/*
 * Tests CLogCenter on top of log4cxx: configuring from a properties file, the GKLOG_AT macro, the
 * gkStdLogNew printf helper, dated log file names, removal of old dated files, appender file
 * lookup and the debug id set. The fixture writes properties into a temporary directory and resets
 * log4cxx in TearDown, so appender files are closed before the directory is removed with the
 * fixture's members. Tests that depend on the time zone, the properties watch thread or flushing
 * at process exit run as disabled tests in a child process, each in its own directory, and the
 * parent checks the outcome.
 */
#include "utils/log_center.h"

#include <gtest/gtest.h>
#include <log4cxx/logmanager.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/process_files.h"
#include "utils/gklog.h"
#include "utils/time_utils.h"

namespace {

using testsupport::readFile;

namespace fs = std::filesystem;

// getline drops the final newline, so a trailing newline adds no empty element and empty text
// gives an empty vector.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Parent directories are created first, so nested names such as "sub/app_20231229.log" can be
// planted.
void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file appender with the layout "<level>|<message>".
std::string fileAppender(const std::string& name, const fs::path& file) {
  // The pattern %p|%m%n gives each line as "LEVEL|message" followed by a newline, which is what
  // every expected line in these tests assumes.
  return "log4j.appender." + name + "=org.apache.log4j.FileAppender\n" + "log4j.appender." + name +
         ".File=" + file.string() + "\n" + "log4j.appender." + name +
         ".layout=org.apache.log4j.PatternLayout\n" + "log4j.appender." + name +
         ".layout.ConversionPattern=%p|%m%n\n";
}

// Walks recursively and keeps only non-directories, as paths relative to the root, so files in
// subdirectories show up as "sub/name".
std::set<std::string> filesUnder(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (!entry.is_directory()) names.insert(fs::relative(entry.path(), directory).string());
  }
  return names;
}

class LogCenterTest : public ::testing::Test {
 protected:
  // The folder goes after this, with the fixture.
  void TearDown() override {
    log4cxx::LogManager::resetConfiguration();  // closes the appenders' files
  }

  // GKStdFile at `level` into `file` through the appender "fa1".
  void configureStdFile(const std::string& level, const fs::path& file,
                        const std::string& extra = {}) {
    const fs::path properties = dir_ / "log.properties";
    // A root logger that is OFF and additivity set to false keep GKStdFile's lines in fa1's file
    // alone.
    writeFile(properties, "log4j.rootLogger=OFF\nlog4j.logger.GKStdFile=" + level +
                              ", fa1\nlog4j.additivity.GKStdFile=false\n" +
                              fileAppender("fa1", file) + extra);
    // Passes false where the watch test passes true and an interval, so no watch thread runs in
    // this process.
    utils::CLogCenter::instance()->configure(properties.string(), false);
  }

  const testsupport::TempDirectory made_;
  const fs::path dir_ = made_.path();
};

struct Probe {
  void log(int level) {
    GKLOG_AT(level, this, "demo::Probe::log", "peer %1% sent %2% bytes", "127.0.0.1:80", 42);
  }
};

TEST_F(LogCenterTest, LinesCarryObjectAndFunctionAndPassTheLevelTest) {
  const fs::path file = dir_ / "app.log";
  configureStdFile("INFO", file);
  Probe probe;
  struct Case {
    int level;
    const char* written;  // nullptr: below the logger's level
  };
  // The trace and debug levels fall below the INFO logger and write nothing; 12345 is not a known
  // level and also writes nothing.
  const Case kCases[] = {
      {utils::kLogTrace, nullptr}, {utils::kLogDebug, nullptr}, {utils::kLogInfo, "INFO"},
      {utils::kLogWarn, "WARN"},   {utils::kLogError, "ERROR"}, {12345, nullptr},
  };
  std::vector<std::string> expected;
  // The object pointer appears in the line as a decimal integer, not as hex.
  const std::string address =
      std::to_string(static_cast<long long>(reinterpret_cast<std::intptr_t>(&probe)));
  for (const auto& c : kCases) {
    probe.log(c.level);
    if (c.written != nullptr) {
      expected.push_back(std::string(c.written) + "|[" + address +
                         "] [demo::Probe::log] peer 127.0.0.1:80 sent 42 bytes");
    }
  }
  EXPECT_EQ(linesOf(readFile(file)), expected);
}

TEST_F(LogCenterTest, MismatchedPlaceholdersNeverThrow) {
  const fs::path file = dir_ / "app.log";
  configureStdFile("DEBUG", file);
  // Too few arguments, too many, and a lone percent sign each still write exactly one line, so
  // three lines are expected.
  EXPECT_NO_THROW(GKLOG_AT(utils::kLogInfo, nullptr, "f", "%1% and %2%", 1));
  EXPECT_NO_THROW(GKLOG_AT(utils::kLogInfo, nullptr, "f", "only %1%", 1, 2));
  EXPECT_NO_THROW(GKLOG_AT(utils::kLogInfo, nullptr, "f", "100%"));
  EXPECT_EQ(linesOf(readFile(file)).size(), 3u);
}

TEST_F(LogCenterTest, PrintfHelperDropsLongMessagesAndSkipsTheLevelTest) {
  const fs::path file = dir_ / "app.log";
  configureStdFile("INFO", file);
  const auto& logger = utils::stdLogger();
  struct Case {
    int level;
    std::string text;
    int returned;
    bool written;
  };
  // Text of up to 4095 characters is written, while 4096 or more is dropped; the return value is
  // the full formatted length either way. The DEBUG case is written even though the logger is at
  // INFO.
  const Case kCases[] = {
      {utils::kLogInfo, std::string(4095, 'a'), 4095, true},
      {utils::kLogInfo, std::string(4096, 'b'), 4096, false},
      {utils::kLogInfo, std::string(9000, 'c'), 9000, false},
      {utils::kLogDebug, "below the logger's level", 24, true},  // forced: no level test
  };
  std::vector<std::string> expected;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(utils::gkStdLogNew(logger, utils::logLevel(c.level), "%s", c.text.c_str()),
              c.returned);
    if (c.written) expected.push_back((c.level == utils::kLogInfo ? "INFO|" : "DEBUG|") + c.text);
  }
  // "7 of x" is 6 characters, and the helper returns that length.
  EXPECT_EQ(utils::gkStdLogNew(logger, utils::logLevel(utils::kLogWarn), "%d of %s", 7, "x"), 6);
  expected.push_back("WARN|7 of x");
  EXPECT_EQ(linesOf(readFile(file)), expected);

  // A failed conversion (a wide character the C locale cannot encode) still writes a line.
  const auto before = linesOf(readFile(file)).size();
  // The helper returns -1 when the formatting fails, yet one line still reaches the file.
  EXPECT_EQ(utils::gkStdLogNew(logger, utils::logLevel(utils::kLogWarn), "%ls", L"\u4f60"), -1);
  EXPECT_EQ(linesOf(readFile(file)).size(), before + 1);
}

TEST(LogFileNames, DatedNameGoesBeforeTheExtensionOfTheFileItself) {
  struct Case {
    const char* name;
    const char* dated;
  };
  // The date goes before the last extension of the file's own name. A dot in a directory, or a
  // leading dot as in ".hidden", does not count as an extension, and a name with no extension just
  // gets the date appended.
  const Case kCases[] = {
      {"log/app.log", "log/app_20240105.log"},
      {"app", "app_20240105"},
      {"app.tar.gz", "app.tar_20240105.gz"},
      {"logs.old/app", "logs.old/app_20240105"},  // a directory's dot is not an extension
      {"/var/log.d/app.txt", "/var/log.d/app_20240105.txt"},
      {"logs/.hidden", "logs/.hidden_20240105"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utils::datedLogFileName(c.name, "20240105"), c.dated);
  }
}

TEST_F(LogCenterTest, RemovalKeepsTodayTheTwoNewestAndEveryFileNotOurs) {
  struct Case {
    const char* appenderFile;
    std::vector<std::string> files;
    std::set<std::string> removed;
  };
  // Only files named stem_YYYYMMDD with the appender file's extension, in the same directory,
  // count. Today's file (0105) and the two newest earlier ones (0102, 0103) stay, so only 0101
  // goes. Seven digits, letters, another extension or stem, a subdirectory and a .bak suffix are
  // all left alone. In the second case, 0103 and 0104 are kept, and 0101 and 0102 are removed.
  const Case kCases[] = {
      {"app.log",
       {"app_20240101.log", "app_20240102.log", "app_20240103.log", "app_20240105.log",
        "app_old.log", "app_2024010.log", "app_abcdefgh.log", "app_20231231.txt", "other.log",
        "apple_20231230.log", "sub/app_20231229.log", "app_20231228.log.bak"},
       {"app_20240101.log"}},
      // A dot in the directory name must not widen the match to the whole directory.
      {"logs.old/app",
       {"logs.old/app_20240101", "logs.old/app_20240102", "logs.old/app_20240103",
        "logs.old/app_20240104", "logs.old/notes", "logs.old/app.txt", "logs_20240101.old"},
       {"logs.old/app_20240101", "logs.old/app_20240102"}},
      // Two earlier dated files or fewer: nothing goes.
      {"app.log", {"app_20240103.log", "app_20240104.log"}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.appenderFile);
    fs::remove_all(dir_ / "logs");
    const fs::path root = dir_ / "logs";
    for (const auto& file : c.files) writeFile(root / file, "old\n");
    // Configuring creates the undated file before the expected set is taken, so that file is part
    // of what must remain.
    configureStdFile("INFO", root / c.appenderFile);  // creates and opens the undated file

    std::set<std::string> expected = filesUnder(root);
    for (const auto& gone : c.removed) expected.erase(gone);
    utils::CLogCenter::instance()->removeOldLogFiles("GKStdFile", "fa1", "20240105");
    EXPECT_EQ(filesUnder(root), expected);
    EXPECT_TRUE(fs::exists(root / c.appenderFile));  // the open file stays
    // Closes fa1's file before the next case removes and rebuilds the directory.
    log4cxx::LogManager::resetConfiguration();
  }
}

TEST_F(LogCenterTest, DatedFileReplacesTheOpenOne) {
  configureStdFile("INFO", dir_ / "app.log");
  // The appender switches to the dated name at once: later lines go there, and the undated file
  // stays empty.
  utils::CLogCenter::instance()->setDatedLogFile("GKStdFile", "fa1", "20240105");
  EXPECT_EQ(utils::appenderFileName(utils::stdLogger(), "fa1"),
            (dir_ / "app_20240105.log").string());
  GKLOG_AT(utils::kLogInfo, nullptr, "f", "after");
  // A null object prints as address 0.
  EXPECT_EQ(readFile(dir_ / "app_20240105.log"), "INFO|[0] [f] after\n");
  EXPECT_EQ(readFile(dir_ / "app.log"), "");
}

TEST_F(LogCenterTest, OnlyFileAppendersHaveFileNames) {
  configureStdFile("INFO", dir_ / "app.log",
                   "log4j.appender.con=org.apache.log4j.ConsoleAppender\n"
                   "log4j.appender.con.layout=org.apache.log4j.PatternLayout\n"
                   "log4j.logger.Other=INFO, con\n");
  const auto other = log4cxx::Logger::getLogger("Other");
  struct Case {
    log4cxx::LoggerPtr logger;
    const char* appender;
    std::string file;
  };
  // An appender that was never configured, a console appender and a null logger each give an empty
  // name.
  const Case kCases[] = {
      {utils::stdLogger(), "fa1", (dir_ / "app.log").string()},
      {utils::stdLogger(), "fa9", ""},
      {other, "con", ""},
      {nullptr, "fa1", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.appender);
    EXPECT_EQ(utils::appenderFileName(c.logger, c.appender), c.file);
  }
  // Missing and non-file appenders are skipped; nothing named "_<date>" appears anywhere.
  const fs::path cwd = fs::current_path();
  // Calls on a console appender or a missing one must change nothing: no "_20240105" file appears
  // in the working directory, and fa1 keeps its name.
  utils::CLogCenter::instance()->setDatedLogFile("Other", "con", "20240105");
  utils::CLogCenter::instance()->setDatedLogFile("GKStdFile", "fa9", "20240105");
  utils::CLogCenter::instance()->removeOldLogFiles("Other", "con", "20240105");
  EXPECT_FALSE(fs::exists(cwd / "_20240105"));
  EXPECT_EQ(utils::appenderFileName(utils::stdLogger(), "fa1"), (dir_ / "app.log").string());
}

TEST(LogCenter, DebugIdsAreASet) {
  auto* center = utils::CLogCenter::instance();
  // Duplicates collapse, and the ids come back sorted.
  for (int id : {7, 3, 7, -1}) center->addDebugId(id);
  EXPECT_EQ(center->debugIds(), (std::set<int32_t>{-1, 3, 7}));
  EXPECT_EQ(center, utils::CLogCenter::instance());
}

// --- Child processes: the time zone and log4cxx's watch thread stay out of this binary. ---

fs::path childDirectory() { return fs::current_path(); }

// Run by DatesUseUtc8WhateverTheZone in a directory of its own under a pinned TZ.
TEST(LogCenterChild, DISABLED_AppendsTheUtc8Date) {
  // The working directory is the one the parent passes to runTestInChild, which is where the
  // parent later reads the files.
  const fs::path dir = childDirectory();
  std::string properties = "log4j.rootLogger=OFF\n";
  const char* kLoggers[][2] = {{"GKStdFile", "fa1"},
                               {"GKDbgFile", "fa2"},
                               {"GKFormulaFile", "fa3"},
                               {"GKPerformanceFile", "fa5"}};
  for (const auto& [logger, appender] : kLoggers) {
    // Every logger also writes to fa4x, an appender outside the dated set, whose file name must
    // not change.
    properties += std::string("log4j.logger.") + logger + "=INFO, " + appender + ", fa4x\n";
    properties += fileAppender(appender, dir / (std::string(appender) + ".log"));
  }
  properties += fileAppender("fa4x", dir / "fa4.log");  // not one of ours: keeps its name
  writeFile(dir / "log.properties", properties);
  // Three older dated fa1 files: after appendDateToLogFiles, only the oldest is removed, by the
  // same keep-two-newest rule.
  for (const char* old : {"fa1_20000101.log", "fa1_20000102.log", "fa1_20000103.log"}) {
    writeFile(dir / old, "old\n");
  }

  // The UTC+8 date is read before and after the call, so a date that turns during the call matches
  // either one.
  const int32_t before = utils::dateOfSecondsUtc8(std::time(nullptr));
  utils::CLogCenter::instance()->configure((dir / "log.properties").string(), false);
  utils::CLogCenter::instance()->appendDateToLogFiles();
  const int32_t after = utils::dateOfSecondsUtc8(std::time(nullptr));

  for (const auto& [logger, appender] : kLoggers) {
    const std::string file = utils::appenderFileName(log4cxx::Logger::getLogger(logger), appender);
    const std::string stem = (dir / appender).string() + "_";
    EXPECT_TRUE(file == stem + std::to_string(before) + ".log" ||
                file == stem + std::to_string(after) + ".log")
        << file;
    EXPECT_EQ(utils::appenderFileName(log4cxx::Logger::getLogger(logger), "fa4x"),
              (dir / "fa4.log").string());
  }
  EXPECT_FALSE(fs::exists(dir / "fa1_20000101.log"));
  EXPECT_TRUE(fs::exists(dir / "fa1_20000102.log"));
  EXPECT_TRUE(fs::exists(dir / "fa1_20000103.log"));
}

TEST(LogCenterInChild, DatesUseUtc8WhateverTheZone) {
  // A fixed zone far enough behind UTC+8 that its date is still yesterday's right now, so a
  // local date in place of the UTC+8 one shows (unless the hour turns during the run).
  const int hourUtc8 = static_cast<int>((std::time(nullptr) + 8 * 3600) % 86400 / 3600);
  // A POSIX offset counts hours west of UTC, so the zone is hourUtc8+1 hours behind UTC+8 and
  // always just before midnight of the day before. At 10:30 UTC+8, for example, TZ=BEHIND3 gives
  // 23:30 of the previous day, and at 00:30 UTC+8 the offset -7 gives 23:30 of the previous day
  // too.
  const std::string behind = "TZ=BEHIND" + std::to_string(hourUtc8 + 1 - 8);  // POSIX: west > 0
  for (const std::string& zone : {std::string("TZ=CST-8"), behind}) {
    SCOPED_TRACE(zone);
    const testsupport::TempDirectory dir;
    const auto child = testsupport::runTestInChild("LogCenterChild.DISABLED_AppendsTheUtc8Date",
                                                   {zone}, dir.path());
    EXPECT_TRUE(child.passedOneTest()) << child.output;
  }
}

// Run by WatchedPropertiesAreReread: the watch thread lives and dies with the child.
TEST(LogCenterChild, DISABLED_RereadsTheWatchedFile) {
  const fs::path dir = childDirectory();
  const fs::path properties = dir / "log.properties";
  const auto configureInto = [&](const char* file) {
    writeFile(properties, "log4j.rootLogger=OFF\nlog4j.logger.GKStdFile=INFO, fa1\n" +
                              fileAppender("fa1", dir / file));
  };
  configureInto("first.log");
  // true with a 50 ms interval starts log4cxx's watch on the file; the thread ends with the child
  // process.
  utils::CLogCenter::instance()->configure(properties.string(), true,
                                           std::chrono::milliseconds(50));
  GKLOG_AT(utils::kLogInfo, nullptr, "f", "one");
  EXPECT_EQ(readFile(dir / "first.log"), "INFO|[0] [f] one\n");

  // The watch compares modification times: make sure the rewrite has a later one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  configureInto("second.log");
  // Lines go to the first file until the watch thread has re-read the properties.
  testsupport::eventually([&] {
    GKLOG_AT(utils::kLogInfo, nullptr, "f", "two");
    return !readFile(dir / "second.log").empty();
  });
  const auto lines = linesOf(readFile(dir / "second.log"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "INFO|[0] [f] two");
}

TEST(LogCenterInChild, WatchedPropertiesAreReread) {
  const testsupport::TempDirectory dir;
  const auto child =
      testsupport::runTestInChild("LogCenterChild.DISABLED_RereadsTheWatchedFile", {}, dir.path());
  EXPECT_TRUE(child.passedOneTest()) << child.output;
}

// Run by BufferedLinesReachTheFileAtExit.
TEST(LogCenterChild, DISABLED_WritesABufferedLineAndReturns) {
  const fs::path dir = childDirectory();
  writeFile(dir / "log.properties", "log4j.rootLogger=OFF\nlog4j.logger.GKStdFile=INFO, fa1\n" +
                                        fileAppender("fa1", dir / "app.log") +
                                        "log4j.appender.fa1.BufferedIO=true\n");
  utils::CLogCenter::instance()->configure((dir / "log.properties").string(), false);
  GKLOG_AT(utils::kLogInfo, nullptr, "f", "buffered");
  EXPECT_EQ(readFile(dir / "app.log"), "");  // still in the appender's buffer
}

TEST(LogCenterInChild, BufferedLinesReachTheFileAtExit) {
  const testsupport::TempDirectory dir;
  const auto child = testsupport::runTestInChild(
      "LogCenterChild.DISABLED_WritesABufferedLineAndReturns", {}, dir.path());
  EXPECT_TRUE(child.passedOneTest()) << child.output;
  EXPECT_EQ(readFile(dir.file("app.log")), "INFO|[0] [f] buffered\n");
}

}  // namespace
