// The market-data client across reconnects: each new session is logged in before the script's
// requests go out on it, and carries the script's subscriptions under the ids the script holds.

#include <algorithm>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/client/tesora_client_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace tesora_test {
namespace {

using verarovur::rpc_Quorle::SessionPtr;

// Waits until a reconnect has set up a session other than `before` and made it current.
bool awaitNewSession(const se::Tesora& client, const SessionPtr& before) {
  return testsupport::eventually(
      [&] {
        const SessionPtr now = client.session();
        return now && now != before;
      },
      10s);
}

// The service's login is held 300 ms while the connection's other requests are served, so a
// request that went out on the new session before the login's answer would be refused.
TEST_F(TesoraTest, RequestsAfterAReconnectWaitForTheLoginsAnswer) {
  client = makeClient(5, {"reconnectSecond=1"});
  ASSERT_EQ(client->connect().first, 0);
  script(R"({"authPid": {"result": {"success": true}, "delayMs": 300}})");
  const auto dropped = std::chrono::steady_clock::now();
  server->drop();
  // Back to back, as a script that retries its query would.
  int notLogined = 0;
  int64_t lastTradeDate = 0;
  while (lastTradeDate == 0) {
    ASSERT_LT(std::chrono::steady_clock::now() - dropped, 10s) << "never served again";
    try {
      lastTradeDate = client->get_market_last_trade_date("SH");
    } catch (const std::runtime_error& e) {
      notLogined += std::string(e.what()).find("not logined") != std::string::npos;
      std::this_thread::yield();
    }
  }
  EXPECT_EQ(lastTradeDate, 1704988800000);
  EXPECT_EQ(notLogined, 0);
  EXPECT_EQ(requestsOfSession(*server, 2),
            (std::vector<std::string>{"authPid", "getAppBinDir", "getDataDir",
                                      "getMarketLastTradeDate"}));
}

// The params of one session's requests of func, as JSON.
std::vector<std::string> sentOn(const testsupport::QuoteTestServer& server, int session,
                                const std::string& func) {
  std::vector<std::string> sent;
  for (const auto& r : server.requests()) {
    if (r.session == session && r.func == func) sent.push_back(r.params.jsonString());
  }
  return sent;
}

se::SubscriptionRequest quoteOf(int count, const std::string& meta = "{}") {
  se::SubscriptionRequest request;
  request.meta = json(meta);
  request.region = json(R"({"count": )" + std::to_string(count) + "}");
  request.count = count;
  return request;
}

bson::BSONObj quotePush(int64_t seq) {
  return json(R"({"seq": )" + std::to_string(seq) +
              R"(, "historyArrived": 1, "metaId": 3000, "quoteData": {}})");
}

// What the first session answers: A (count 1) 11, B (whole quote) 12, C (count 3) 13, D (count
// 4) 14.
constexpr const char* kFirstAnswers = R"({
  "subscribeQuote": [{"when": {"count": 1}, "result": {"seq": 11}},
                     {"when": {"count": 3}, "result": {"seq": 13}},
                     {"when": {"count": 4}, "result": {"seq": 14}}],
  "subscribeWholeQuote": {"result": {"seq": 12}},
  "unsubscribeQuote": {"result": {}}})";

// A subscription lives in the service's session: after a reconnect the new session is asked for
// every subscription the script holds before the script's requests, and whatever ids it answers
// with, the script's ids keep reaching the receivers and the subscriptions they name.
TEST_F(TesoraTest, EachNewSessionCarriesTheSubscriptionsUnderTheScriptsIds) {
  struct Row {
    const char* name;
    bool newServer;       // else the same server drops the connection
    const char* answers;  // of the session after the reconnect; E (count 5) is made on it
    int64_t a, b, e;      // its ids for A, B and E
    bool dRefused;
    std::vector<int64_t> unsubscribed;  // the ids unsubscribing A, then D, sends on it
  };
  const Row kRows[] = {
      {"same server, same ids",
       false,
       R"({"subscribeQuote": [{"when": {"count": 1}, "result": {"seq": 11}},
                              {"when": {"count": 4}, "result": {"seq": 14}},
                              {"when": {"count": 5}, "result": {"seq": 15}}],
           "subscribeWholeQuote": {"result": {"seq": 12}},
           "getAllSubscribeQuote": {"result": {"result": [12, 15]}}})",
       11,
       12,
       15,
       false,
       {11, 14}},
      // A and B swap ids, D is refused, and E gets the id the script holds for D.
      {"new server, other ids",
       true,
       R"({"subscribeQuote": [{"when": {"count": 1}, "result": {"seq": 12}},
                              {"when": {"count": 4}, "result": {"seq": 0,
                                 "error": {"ErrorID": 5, "ErrorMsg": "no such quote"}}},
                              {"when": {"count": 5}, "result": {"seq": 14}}],
           "subscribeWholeQuote": {"result": {"seq": 11}},
           "getAllSubscribeQuote": {"result": {"result": [11, 14]}},
           "unsubscribeQuote": {"result": {}}})",
       12,
       11,
       14,
       true,
       {12}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // Attached before the client runs: the logging library takes no lock that orders a sink
    // attached to a logger against a network thread writing through it at that moment.
    testsupport::LogCapture log("GKStdFile");
    server = testsupport::startDefaultQuoteServer();
    script(kFirstAnswers);
    client = makeClient(5, {"reconnectSecond=1"});
    ASSERT_EQ(client->connect().first, 0);
    Recorded<std::string> pushes;
    const auto receiver = [&pushes](const char* name) {
      return boost::make_shared<const se::QuoteSink>([&pushes, name](const se::QuotePush& push) {
        pushes.add(std::string(name) + " " + std::to_string(push.seq));
      });
    };
    se::SubscriptionRequest whole;
    whole.kind = se::SubscriptionRequest::Kind::WholeQuote;
    whole.codes = {"B.SH", "b.SZ"};
    EXPECT_EQ(client->subscribe(quoteOf(1, R"({"stock": "A.SH"})"), receiver("A")), 11);
    EXPECT_EQ(client->subscribe(whole, receiver("B")), 12);
    EXPECT_EQ(client->subscribe(quoteOf(3), receiver("C")), 13);
    EXPECT_EQ(client->subscribe(quoteOf(4), receiver("D")), 14);
    client->unsubscribe(13);
    const std::vector<std::string> quotesBefore = sentOn(*server, 1, "subscribeQuote");
    ASSERT_EQ(quotesBefore.size(), 3u);

    const SessionPtr before = client->session();
    int session = 2;
    if (row.newServer) {
      const std::string answers = testsupport::makeTempDirectory() + "/answers.json";
      std::ofstream(answers) << row.answers;
      testsupport::QuoteTestServerOptions options;
      options.port = server->port();
      options.scripts = {testsupport::testDataFile("quote_server_default.json"), answers};
      server.reset();
      server = std::make_unique<testsupport::QuoteTestServer>(options);
      session = 1;
    } else {
      script(row.answers);
      server->drop();
    }
    ASSERT_TRUE(awaitNewSession(*client, before));
    // Asked again after the login and before anything of the script's, in the order the script
    // made them; the one it ended is not.
    EXPECT_EQ(requestsOfSession(*server, session),
              (std::vector<std::string>{"authPid", "getAppBinDir", "getDataDir", "subscribeQuote",
                                        "subscribeWholeQuote", "subscribeQuote"}));
    EXPECT_EQ(sentOn(*server, session, "subscribeQuote"),
              (std::vector<std::string>{quotesBefore[0], quotesBefore[2]}));
    EXPECT_EQ(sentOn(*server, session, "subscribeWholeQuote"),
              (std::vector<std::string>{json(R"({"codes": ["B.SH", "b.SZ"]})").jsonString()}));
    const auto messages = log.messages();
    const bool refusalLogged = std::any_of(messages.begin(), messages.end(), [](const auto& m) {
      return m.find("subscription 14 refused") != std::string::npos &&
             m.find("no such quote") != std::string::npos;
    });
    EXPECT_EQ(refusalLogged, row.dRefused);

    // An id the script holds is never given to another subscription.
    EXPECT_EQ(client->subscribe(quoteOf(5), receiver("E")), 15);
    // C's old id first: the new session never gave it, so it reaches nothing.
    server->push("pushQuote", quotePush(13));
    server->push("pushQuote", quotePush(row.a));
    server->push("pushWholeQuote",
                 json(R"({"seq": )" + std::to_string(row.b) + R"(, "datas": {}})"));
    server->push("pushQuote", quotePush(row.e));
    ASSERT_TRUE(pushes.waitFor(3));
    EXPECT_EQ(pushes.items(), (std::vector<std::string>{"A 11", "B 12", "E 15"}));

    EXPECT_EQ(client->allSubscriptions(), (std::vector<int>{12, 15}));
    client->unsubscribe(11);
    client->unsubscribe(14);
    std::vector<int64_t> unsubscribed;
    for (const std::string& params : sentOn(*server, session, "unsubscribeQuote")) {
      unsubscribed.push_back(json(params).getField("seq").numberLong());
    }
    EXPECT_EQ(unsubscribed, row.unsubscribed);
    client->stop();  // the receivers use this row's locals
    client.reset();
  }
}

}  // namespace
}  // namespace tesora_test
