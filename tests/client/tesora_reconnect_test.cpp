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

// Records each push it receives as its name and the push's id.
boost::shared_ptr<const se::QuoteSink> namedReceiver(Recorded<std::string>& pushes,
                                                     const char* name) {
  return boost::make_shared<const se::QuoteSink>([&pushes, name](const se::QuotePush& push) {
    pushes.add(std::string(name) + " " + std::to_string(push.seq));
  });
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
    const auto receiver = [&pushes](const char* name) { return namedReceiver(pushes, name); };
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
      const testsupport::TempDirectory dir;
      const std::string answers = dir.file("answers.json");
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
    client->join();  // the receivers use this row's locals
    client.reset();
  }
}

// A subscription the new session cannot be asked for (its request cannot be sent) counts as
// answered once, by that failure, so the session becomes current only once the others are
// answered too.
TEST_F(TesoraTest, ASubscriptionThatCannotBeAskedAgainIsCountedOnce) {
  testsupport::LogCapture log("GKStdFile");
  auto unpackable = makeClient<UnpackableTesora>(5, {"reconnectSecond=1"});
  client = unpackable;
  script(kFirstAnswers);
  ASSERT_EQ(client->connect().first, 0);
  se::SubscriptionRequest whole;
  whole.kind = se::SubscriptionRequest::Kind::WholeQuote;
  whole.codes = {"B.SH"};
  EXPECT_EQ(client->subscribe(quoteOf(1), nullptr), 11);
  EXPECT_EQ(client->subscribe(whole, nullptr), 12);
  // The new session answers for B late, with an id of its own.
  script(R"({"subscribeWholeQuote": {"result": {"seq": 21}, "delayMs": 300},
             "getAllSubscribeQuote": {"result": {"result": [21]}}})");
  unpackable->refuse({"subscribeQuote"});
  const SessionPtr before = client->session();
  server->drop();
  ASSERT_TRUE(awaitNewSession(*client, before));
  // B's answer was in before the session became current: its id reads as the script's.
  EXPECT_EQ(client->allSubscriptions(), (std::vector<int>{12}));
  EXPECT_EQ(requestsOfSession(*server, 2),
            (std::vector<std::string>{"authPid", "getAppBinDir", "getDataDir",
                                      "subscribeWholeQuote", "getAllSubscribeQuote"}));
  const auto messages = log.messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) {
                            return m.find("subscription 11 not made again") != std::string::npos;
                          }),
            1);
}

// Unsubscribes the script's ids; the ids the unsubscribes sent on the server's session.
std::vector<int64_t> unsubscribing(se::Tesora& client, const testsupport::QuoteTestServer& server,
                                   int session, const std::vector<int64_t>& ids) {
  for (const int64_t id : ids) client.unsubscribe(id);
  std::vector<int64_t> sent;
  for (const std::string& params : sentOn(server, session, "unsubscribeQuote")) {
    sent.push_back(json(params).getField("seq").numberLong());
  }
  return sent;
}

// A service that gives one id twice within a session: the subscription that holds the id keeps
// it, and the other counts as refused (asked for again by the next session), so each push reaches
// only the subscription it was given for and each unsubscribe sends its own subscription's id.
TEST_F(TesoraTest, AnIdANewSessionGivesTwiceStaysWithTheSubscriptionThatHoldsIt) {
  struct Row {
    const char* name;
    const char* answers;  // of the session after the reconnect: A (count 1), B (2), C (3)
    const char* refusal;  // what the log, and C's subscribe when it throws, say of the repeat
    int64_t c;            // the script's id for C; 0 when its subscribe throws
    std::vector<int64_t> pushed;
    std::vector<std::string> received;
    std::vector<int64_t> unsubscribed;  // the ids unsubscribing A, B and C sends
  };
  const Row kRows[] = {
      {"a new subscription answered with the id of another",
       R"({"subscribeQuote": [{"when": {"count": 1}, "result": {"seq": 8}},
                              {"when": {"count": 2}, "result": {"seq": 7}},
                              {"when": {"count": 3}, "result": {"seq": 7}}]})",
       "the service gave subscription id 7 again, given to 8 already",
       0,
       {7, 8},
       {"B 8", "A 7"},
       {8, 7}},
      {"two subscriptions made again under one id",
       R"({"subscribeQuote": [{"when": {"count": 1}, "result": {"seq": 9}},
                              {"when": {"count": 2}, "result": {"seq": 9}},
                              {"when": {"count": 3}, "result": {"seq": 10}}]})",
       "subscription 8 refused: the new session gave it id 9, which it gave subscription 7",
       10,
       {9, 10},
       {"A 7", "C 10"},
       {9, 10}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    testsupport::LogCapture log("GKStdFile");
    server = testsupport::startDefaultQuoteServer();
    script(R"({"subscribeQuote": [{"when": {"count": 1}, "result": {"seq": 7}},
                                  {"when": {"count": 2}, "result": {"seq": 8}}],
               "unsubscribeQuote": {"result": {}}})");
    client = makeClient(5, {"reconnectSecond=1"});
    ASSERT_EQ(client->connect().first, 0);
    Recorded<std::string> pushes;
    const auto receiver = [&pushes](const char* name) { return namedReceiver(pushes, name); };
    ASSERT_EQ(client->subscribe(quoteOf(1), receiver("A")), 7);
    ASSERT_EQ(client->subscribe(quoteOf(2), receiver("B")), 8);
    const SessionPtr before = client->session();
    script(row.answers);
    server->drop();
    ASSERT_TRUE(awaitNewSession(*client, before));

    std::string thrown;
    int64_t c = 0;
    try {
      c = client->subscribe(quoteOf(3), receiver("C"));
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    EXPECT_EQ(c, row.c);
    EXPECT_EQ(thrown, row.c == 0 ? row.refusal : "");
    const auto messages = log.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const auto& m) {
      return m.find(row.refusal) != std::string::npos;
    }));
    for (const int64_t seq : row.pushed) server->push("pushQuote", quotePush(seq));
    ASSERT_TRUE(pushes.waitFor(row.received.size()));
    EXPECT_EQ(pushes.items(), row.received);
    std::vector<int64_t> ids = {7, 8};
    if (row.c != 0) ids.push_back(row.c);
    EXPECT_EQ(unsubscribing(*client, *server, 2, ids), row.unsubscribed);
    client->join();  // the receivers use this row's locals
    client.reset();
  }
}

// Without a connection an unsubscribe ends the subscription in the client: the service's ended
// with the connection, and the next one is not asked for it. So it does when the connection is
// lost while the unsubscribe waits for its answer. An id the script does not hold still needs the
// service, which is not there.
TEST_F(TesoraTest, AnUnsubscribeWithoutAConnectionEndsTheSubscription) {
  struct Row {
    const char* name;
    bool underTheRequest;  // else the connection is down before the unsubscribe
  };
  const Row kRows[] = {{"connection down", false}, {"connection lost under the request", true}};
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    server = testsupport::startDefaultQuoteServer();
    const uint16_t port = server->port();
    // Its answer held back until the server has gone.
    script(R"({"subscribeQuote": [{"when": {"count": 1}, "result": {"seq": 7}},
                                  {"when": {"count": 2}, "result": {"seq": 8}}],
               "unsubscribeQuote": {"result": {}, "delayMs": 60000}})");
    // Time enough for the server to go while the unsubscribe waits.
    client = makeClient(30, {"reconnectSecond=1"});
    ASSERT_EQ(client->connect().first, 0);
    Recorded<int64_t> pushes;
    const auto sink = boost::make_shared<const se::QuoteSink>(
        [&pushes](const se::QuotePush& push) { pushes.add(push.seq); });
    ASSERT_EQ(client->subscribe(quoteOf(1), sink), 7);
    ASSERT_EQ(client->subscribe(quoteOf(2), sink), 8);
    const std::vector<std::string> quotesBefore = sentOn(*server, 1, "subscribeQuote");
    const SessionPtr before = client->session();

    if (row.underTheRequest) {
      // The reconnects fail until the new server below: the unsubscribe has ended by then.
      std::thread stopper([this] {
        EXPECT_TRUE(testsupport::eventually(
            [&] { return !sentOn(*server, 1, "unsubscribeQuote").empty(); }, 10s));
        server.reset();
      });
      EXPECT_NO_THROW(client->unsubscribe(7));
      stopper.join();
    } else {
      server.reset();
      ASSERT_TRUE(testsupport::eventually([&] { return client->session() == nullptr; }));
      EXPECT_NO_THROW(client->unsubscribe(7));
      EXPECT_EQ(errorIdOf([&] { client->unsubscribe(99); }), 200000);
    }

    const testsupport::TempDirectory dir;
    const std::string answers = dir.file("answers.json");
    std::ofstream(answers) << R"({"subscribeQuote": {"result": {"seq": 8}}})";
    testsupport::QuoteTestServerOptions options;
    options.port = port;
    options.scripts = {testsupport::testDataFile("quote_server_default.json"), answers};
    server = std::make_unique<testsupport::QuoteTestServer>(options);
    // The session lost under the request may still be current for a moment.
    ASSERT_TRUE(awaitNewSession(*client, before));
    EXPECT_EQ(
        requestsOfSession(*server, 1),
        (std::vector<std::string>{"authPid", "getAppBinDir", "getDataDir", "subscribeQuote"}));
    EXPECT_EQ(sentOn(*server, 1, "subscribeQuote"), (std::vector<std::string>{quotesBefore[1]}));
    server->push("pushQuote", quotePush(7));
    server->push("pushQuote", quotePush(8));
    ASSERT_TRUE(pushes.waitFor(1));
    EXPECT_EQ(pushes.items(), (std::vector<int64_t>{8}));
    client->join();  // the receiver uses this row's locals
    client.reset();
  }
}

}  // namespace
}  // namespace tesora_test
