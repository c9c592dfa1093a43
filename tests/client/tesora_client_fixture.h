#pragma once

// A market-data client against our own quote server on 127.0.0.1 (the set-up of
// tests/support/quote_server_fixture.h), and the small tools its tests share.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/async_caller.h"
#include "client/tesora_client.h"
#include "net/net_package.h"
#include "net/rpc_param_builder.h"
#include "tests/support/child_process.h"
#include "tests/support/process_files.h"
#include "tests/support/quote_server_fixture.h"
#include "tests/support/quote_test_server.h"
#include "tests/support/rpc_test_support.h"

namespace tesora_test {

using namespace std::chrono_literals;

using testsupport::json;
using testsupport::Recorded;

using testsupport::threadsNamed;

// How many threads carry the name once none does, or as it is after a few seconds: joined
// threads leave /proc a moment after their join returns (testsupport::countOnceAt).
inline int threadsNamedOnceGone(const std::string& name) {
  return testsupport::countOnceAt(0, [&] { return threadsNamed(name); });
}

// The wait interruption of blocking calls (the Python module's Ctrl-C check) for one test.
struct InstalledInterruptCheck {
  explicit InstalledInterruptCheck(se::WaitInterruptCheck check) { se::waitInterruptCheck = check; }
  ~InstalledInterruptCheck() { se::waitInterruptCheck = nullptr; }
  InstalledInterruptCheck(const InstalledInterruptCheck&) = delete;
  InstalledInterruptCheck& operator=(const InstalledInterruptCheck&) = delete;
};

// The ErrorID of the error document a blocking call threw; 0 when it returned.
inline int errorIdOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    // A service's error arrives wrapped as {error: {ErrorID, ErrorMsg}}.
    const bson::BSONObj error = json(e.what());
    const bson::BSONElement inner = error.getField("error");
    return (inner.isABSONObj() ? inner.embeddedObject() : error).getField("ErrorID").numberInt();
  }
  return 0;
}

// The requests of one server session, in the order the server served them.
inline std::vector<std::string> requestsOfSession(const testsupport::QuoteTestServer& server,
                                                  int session) {
  std::vector<std::string> funcs;
  for (const auto& r : server.requests()) {
    if (r.session == session) funcs.push_back(r.func);
  }
  return funcs;
}

// A client whose requests of the refused methods are built but cannot be packed, as a send that
// throws while it packs (a BSON assertion, memory running out): the package is made from an
// allocator that holds no document.
class UnpackableTesora : public se::Tesora {
 public:
  static boost::shared_ptr<UnpackableTesora> create() {
    return boost::shared_ptr<UnpackableTesora>(new UnpackableTesora());
  }
  void refuse(std::set<std::string> methods) {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_ = std::move(methods);
  }

  boost::shared_ptr<net::IRPCParamBuilder> createParamBuilder() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return boost::make_shared<Builder>(refused_);
  }

 private:
  class Builder : public net::IRPCParamBuilder {
   public:
    explicit Builder(std::set<std::string> refused) : refused_(std::move(refused)) {}
    void setFunc(const char* name) override {
      unpackable_ = refused_.contains(name);
      built_->setFunc(name);
    }
    bson::BSONObjBuilder& params() override { return built_->params(); }
    void done() override { built_->done(); }
    net::NetPackageAlloc& allocator() override {
      return unpackable_ ? net::emptyRequestParams() : built_->allocator();
    }
    bson::BSONObj obj() override { return built_->obj(); }

   private:
    const std::set<std::string> refused_;
    const boost::shared_ptr<net::IRPCParamBuilder> built_ = net::makeParamBuilder();
    bool unpackable_ = false;
  };

  UnpackableTesora() = default;

  std::mutex mutex_;
  std::set<std::string> refused_;
};

class TesoraTest : public testsupport::QuoteServerFixture {
 protected:
  void TearDown() override {
    client.reset();
    QuoteServerFixture::TearDown();
  }

  // Made, initialised and configured for the server through a [client] section; `more` are
  // further "key=value" lines of it.
  template <typename Client = se::Tesora>
  boost::shared_ptr<Client> makeClient(int requestTimeoutSecond = 5,
                                       const std::vector<std::string>& more = {}) {
    auto made = Client::create();
    made->init();
    std::vector<std::string> lines = {
        "address=" + address(), "requestTimeoutSecond=" + std::to_string(requestTimeoutSecond)};
    lines.insert(lines.end(), more.begin(), more.end());
    EXPECT_EQ(made->load_config(writeConfig("[client]", lines), "client"), 0);
    return made;
  }

  void connectClient(int requestTimeoutSecond = 5) {
    client = makeClient(requestTimeoutSecond);
    const auto [code, message] = client->connect();
    ASSERT_EQ(code, 0) << message;
  }

  // A configuration file in a fresh directory, inside the test's own: the header, then the lines.
  std::string writeConfig(const std::string& header, const std::vector<std::string>& lines) {
    const std::string folder = configs_.file(std::to_string(++configsWritten_));
    std::filesystem::create_directory(folder);
    const std::string path = folder + "/quote.ini";
    std::ofstream out(path);
    out << header << "\n";
    for (const std::string& line : lines) out << line << "\n";
    return path;
  }

  const testsupport::TempDirectory configs_;  // goes with the test, after its clients
  int configsWritten_ = 0;
  boost::shared_ptr<se::Tesora> client;
};

}  // namespace tesora_test
