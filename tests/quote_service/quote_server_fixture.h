/*
 * Connects engine clients to the in-process quote server and records what reaches them. linkClient
 * builds an RPC client and a Connector, wires a SignalRecorder's push signals and methods to it,
 * sends "connect" and waits for a session. QuoteServerTest::connect does this against the
 * fixture's server, keeps each Client so TearDown can close every connector, and by default logs
 * in with authPid. The generated record<form> functions turn each reply callback into a Reply in a
 * shared ReplyLog that tests wait on, while SignalRecorder turns each push into one string line.
 */
#pragma once

// Clients of the engine, each with its Connector and a handler that records the six push
// signals and its session errors, linked to our own quote server (the set-up of
// tests/support/quote_server_fixture.h); and a log of stub callbacks that keeps each reply's
// values re-encoded as the senders write them.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bson/bsonobj.h"
#include "bson/bsonobjbuilder.h"
#include "net/rpc_client.h"
#include "net/rpc_engine.h"
#include "quote_service/connector.h"
#include "quote_service/handler.h"
#include "quote_service/reply_senders.h"
#include "tests/support/eventually.h"
#include "tests/support/quote_server_fixture.h"
#include "tests/support/quote_test_server.h"
#include "tests/support/rpc_test_support.h"

namespace quote_server_test {

using namespace std::chrono_literals;
using namespace verarovur::rpc_Quorle;
using bson::BSONObj;
using bson::BSONObjBuilder;
using testsupport::json;
using testsupport::Recorded;

// One reply callback as recorded; method is the label given to record<form>, which tests choose
// freely (e.g. "slow" or "3001"), so several calls of one RPC stay apart.
struct Reply {
  std::string method;
  BSONObj values;  // the callback's values under their keys
  // An owned copy of the callback's error object; empty for a successful reply.
  BSONObj error;
};
using ReplyLog = Recorded<Reply>;

// The callback of every reply form, recording into log.
#define QS_TEST_ARG(type, key) QUOTE_RESULT_ARG_##type v_##key,
// Each result argument goes under its own key through appendReplyValue, so values carries the keys
// the reply senders write.
#define QS_TEST_WRITE(type, key) appendReplyValue(values, #key, v_##key);
// Defines record<form>(log, method) for one reply form: a callback taking that form's results and
// then the error object, which rebuilds the results into values and adds one Reply. The lambda
// copies the log pointer and the label, so it stays usable after the caller's scope ends; the
// builder is marked maybe_unused for forms with no results.
#define QS_TEST_CALLBACK(form, ...)                                                                \
  inline form##Callback record##form(std::shared_ptr<ReplyLog> log, std::string method) {          \
    return [log, method](QUOTE_RESULTS_##form(QS_TEST_ARG) const BSONObj& replyError) {            \
      [[maybe_unused]] BSONObjBuilder values;                                                      \
      QUOTE_RESULTS_##form(QS_TEST_WRITE) log->add({method, values.obj(), replyError.getOwned()}); \
    };                                                                                             \
  }
QUOTE_REPLY_FORMS(QS_TEST_CALLBACK)
#undef QS_TEST_CALLBACK
#undef QS_TEST_WRITE
#undef QS_TEST_ARG

// Records every push signal as "name v1|v2|...", and the session errors.
class SignalRecorder : public Handler {
 public:
  SignalRecorder() = default;

  // Each lambda captures this and adds one line to pushes; linkClient calls this before
  // registerMethods and init, so the slots are connected before the connector starts.
  void listen() {
    pushQuoteSignal.connect([this](int64_t s, int h, int d, int64_t p, int m, const BSONObj& q,
                                   SessionPtr) { quote("pushQuote", s, h, d, p, m, q); });
    pushQuote2Signal.connect([this](int64_t s, int h, int d, int64_t p, int m, const BSONObj& q,
                                    SessionPtr) { quote("pushQuote2", s, h, d, p, m, q); });
    pushWholeQuoteSignal.connect([this](int64_t seq, const BSONObj& datas, SessionPtr) {
      pushes.add("pushWholeQuote " + std::to_string(seq) + "|" + datas.jsonString());
    });
    pushJobProgressSignal.connect([this](int64_t job, const BSONObj& data, SessionPtr) {
      pushes.add("pushJobProgress " + std::to_string(job) + "|" + data.jsonString());
    });
    pushExternalRespSignal.connect([this](int64_t job, const std::string& type, const BSONObj& data,
                                          const BSONObj& error, SessionPtr) {
      pushes.add("pushExternalResp " + std::to_string(job) + "|" + type + "|" + data.jsonString() +
                 "|" + error.jsonString());
    });
    pushCommonNotificationSignal.connect(
        [this](const std::string& type, const BSONObj& data, SessionPtr) {
          pushes.add("pushCommonNotification " + type + "|" + data.jsonString());
        });
  }

  // getOwned keeps the stored error valid after the call returns.
  void onSessionError(SessionPtr, const BSONObj& error) override { errors.add(error.getOwned()); }

  Recorded<std::string> pushes;
  Recorded<BSONObj> errors;

 private:
  // Shared by pushQuote and pushQuote2, which carry the same six values, written as "name
  // s|h|d|p|m|json".
  void quote(const char* name, int64_t s, int h, int d, int64_t p, int m, const BSONObj& q) {
    pushes.add(std::string(name) + " " + std::to_string(s) + "|" + std::to_string(h) + "|" +
               std::to_string(d) + "|" + std::to_string(p) + "|" + std::to_string(m) + "|" +
               q.jsonString());
  }
};

// Copies share all three objects, so the copy the fixture keeps and the test's copy drive one
// connection.
struct Client {
  boost::shared_ptr<net::RPCClient> client;
  boost::shared_ptr<Connector> connector;
  boost::shared_ptr<SignalRecorder> handler;

  // Null before the session is set up and again after the connection is lost; tests poll it.
  SessionPtr session() const { return connector->getSession(); }
};

// A client of the engine at 127.0.0.1:port with its Connector and handler, connected. A
// timeoutSecond above 0 arms the receive time-out (and keep-alives every second).
inline Client linkClient(uint16_t port, boost::shared_ptr<SignalRecorder> handler,
                         int timeoutSecond = 0, int reconnectSecond = -1) {
  net::NetClientConfig config;
  config.address = "127.0.0.1:" + std::to_string(port);
  config.requestTimeoutSecond = 5;
  config.timeoutSecond = timeoutSecond;
  // Keep-alive checks run only when a receive time-out is armed.
  config.keepAliveCheckSecond = timeoutSecond > 0 ? 1 : 0;
  config.reconnectSecond = reconnectSecond;
  Client c;
  c.client = net::RPCEngine::instance()->makeClient("", config);
  c.connector = boost::make_shared<Connector>(c.client);
  c.handler = std::move(handler);
  c.handler->listen();
  c.handler->registerMethods();
  c.connector->setHandler(c.handler);
  c.connector->init();
  try {
    // An error thrown by the connect call is reported as a test failure instead of leaving the
    // function, so the session wait below still runs.
    c.client->call("connect", BSONObj(), 0);
  } catch (const BSONObj& error) {
    ADD_FAILURE() << "connect: " << error.jsonString();
  }
  EXPECT_TRUE(testsupport::eventually([&] { return c.session() != nullptr; }));
  return c;
}

class QuoteServerTest : public testsupport::QuoteServerFixture {
 protected:
  // Every client's connector is closed before the base TearDown runs.
  void TearDown() override {
    for (const Client& c : clients_) c.connector->close();
    QuoteServerFixture::TearDown();
  }

  // A client of the server, connected and logged in.
  Client connect(int timeoutSecond = 0, int reconnectSecond = -1, bool login = true) {
    const Client c = linkClient(server->port(), boost::make_shared<SignalRecorder>(), timeoutSecond,
                                reconnectSecond);
    clients_.push_back(c);
    if (login) {
      EXPECT_TRUE(logIn(c));
    }
    return c;
  }

  // True only if the single authPid reply (pid 1, timeout 5) arrives and its success value is
  // true; && keeps items() from being read when the wait fails.
  static bool logIn(const Client& c) {
    auto log = std::make_shared<ReplyLog>();
    c.handler->authPid(1, recordSuccessReply(log, "authPid"), c.session(), 0, 5);
    return log->waitFor(1) && log->items()[0].values.getField("success").boolean();
  }

 private:
  std::vector<Client> clients_;
};

}  // namespace quote_server_test
