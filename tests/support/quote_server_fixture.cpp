/*
 * Provides the shared quote-server test fixture and its helpers: data file paths, JSON literals
 * turned into documents, and a fresh default-scripted server for each test.
 */
#include "tests/support/quote_server_fixture.h"

#include <cstdlib>
#include <optional>

#include "tests/support/quote_server_script.h"
#include "tests/support/rpc_test_support.h"

namespace testsupport {

std::string testDataFile(const std::string& name) {
  // When TESORA_TEST_DATA is unset, the relative tests/data is used, which resolves against the
  // working directory.
  const char* dir = std::getenv("TESORA_TEST_DATA");
  return std::string(dir ? dir : "tests/data") + "/" + name;
}

bson::BSONObj json(const std::string& text) {
  std::string why;
  const std::optional<bson::BSONObj> doc = testsupport::documentFromJson(text, &why);
  EXPECT_TRUE(doc) << why << ": " << text;
  return doc.value_or(bson::BSONObj());
}

std::unique_ptr<QuoteTestServer> startDefaultQuoteServer(uint16_t port) {
  QuoteTestServerOptions options;
  options.port = port;
  options.scripts.push_back(testDataFile("quote_server_default.json"));
  return std::make_unique<QuoteTestServer>(options);
}

// The engine is started once for the whole suite, while each test gets its own server, which
// TearDown destroys.
void QuoteServerFixture::SetUpTestSuite() { startTestEngine(); }

void QuoteServerFixture::SetUp() { server = startDefaultQuoteServer(); }

void QuoteServerFixture::TearDown() { server.reset(); }

void QuoteServerFixture::script(const std::string& text) {
  std::string why;
  // On failure, ASSERT_TRUE ends only this helper; the calling test keeps running.
  ASSERT_TRUE(server->loadScriptText(text, &why)) << why;
}

std::size_t QuoteServerFixture::requestsOf(const std::string& func) const {
  std::size_t n = 0;
  // Only requests the server kept in its list are counted.
  for (const auto& r : server->requests()) n += r.func == func;
  return n;
}

std::string QuoteServerFixture::address() const {
  return "127.0.0.1:" + std::to_string(server->port());
}

}  // namespace testsupport
