#pragma once

// The one set-up of the tests that talk to our own quote server: the engine started once per
// suite, and per test a fresh server on 127.0.0.1 serving the default script
// (tests/data/quote_server_default.json), with what the test lays over it. Beside it the small
// tools those tests share.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bson/bsonobj.h"
#include "tests/support/quote_test_server.h"

namespace testsupport {

// A file of tests/data (TESORA_TEST_DATA, as the test runner sets it).
std::string testDataFile(const std::string& name);

// The JSON text as a document; a test failure and the empty document when it is not one.
bson::BSONObj json(const std::string& text);

// A server serving the default script, on the port (0: an ephemeral one).
std::unique_ptr<QuoteTestServer> startDefaultQuoteServer(uint16_t port = 0);

// Waits for entries appended from other threads.
template <typename T>
class Recorded {
 public:
  void add(T item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(item));
    changed_.notify_all();
  }
  bool waitFor(std::size_t count,
               std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return items_.size() >= count; });
  }
  std::vector<T> items() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> items_;
};

class QuoteServerFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Lays the script's rules over the server's.
  void script(const std::string& text);
  // How many requests of the method the server has served.
  std::size_t requestsOf(const std::string& func) const;
  // "127.0.0.1:port".
  std::string address() const;

  std::unique_ptr<QuoteTestServer> server;
};

}  // namespace testsupport
