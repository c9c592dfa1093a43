// The service half and the client half together: our quote server (in process, and as a
// program) against clients of the engine.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bson/bsonobjbuilder.h"
#include "net/net_package.h"
#include "quote_service/quote_method_table.h"
#include "quoter/klinedatadef.h"
#include "quoter/quote_data_decoder.h"
#include "tests/quote_service/quote_server_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/net_peer_process.h"
#include "tests/support/net_scripted_peer.h"
#include "tests/support/quote_reply_samples.h"
#include "tests/support/quote_server_script.h"
#include "tests/support/rpc_loopback_peer.h"

namespace quote_server_test {
namespace {

// Every stub with zero or empty arguments, its callback recording into log.
#define QS_ARG_String std::string(),
#define QS_ARG_StringArray std::vector<std::string>(),
#define QS_ARG_Int32 0,
#define QS_ARG_Int64 int64_t{0},
#define QS_ARG_Object BSONObj(),
// QS_ARG maps a parameter type to its zero value; each one ends in a comma, so the expanded list
// runs straight into the callback argument.
#define QS_ARG(type, key) QS_ARG_##type
// For a method with a stub, an if that calls it with zero arguments, a recording callback labelled
// with the method's name, the client's session and the timeout, and then returns; methods without
// a stub expand to nothing.
#define QS_CALL(name, form, stub)                                                         \
  QUOTE_IF_STUB_##stub(if (method == #name) {                                             \
    c.handler->name(QUOTE_PARAMS_##name(QS_ARG) record##form(log, #name), c.session(), 0, \
                    timeout);                                                             \
    return;                                                                               \
  })
// A name with no stub falls through every branch to the failure below.
void callStub(const Client& c, const std::string& method, const std::shared_ptr<ReplyLog>& log,
              int timeout = 5) {
  QUOTE_METHODS(QS_CALL)
  ADD_FAILURE() << "no stub " << method;
}
#undef QS_CALL

TEST_F(QuoteServerTest, EveryStubRoundTripsItsFormsValues) {
  std::string script = "{";
  for (const MethodInfo& m : kQuoteMethods) {
    if (!m.hasStub) continue;
    // Every stubbed method answers with its form's sample, except subscribeFormula, which answers
    // with three chunks that each come back as a separate reply.
    const std::string rules =
        m.name == "subscribeFormula"
            ? R"([{"chunks": [{"result": {"i": 0}}, {"result": {"i": 1}}, {"result": {"i": 2}}]}])"
            : "[{\"result\": " + testsupport::replySample(m.form) + "}]";
    // A comma goes before each entry except the first, found by the script still being just "{".
    script += (script.size() > 1 ? ", \"" : "\"") + std::string(m.name) + "\": " + rules;
  }
  script += "}";
  std::string why;
  ASSERT_TRUE(server->loadScriptText(script, &why)) << why;
  const Client c = connect();

  auto log = std::make_shared<ReplyLog>();
  std::size_t expected = 0;
  for (const MethodInfo& m : kQuoteMethods) {
    if (!m.hasStub) continue;
    callStub(c, std::string(m.name), log);
    // subscribeFormula counts three replies, every other stub one.
    expected += m.name == "subscribeFormula" ? 3 : 1;
  }
  ASSERT_TRUE(log->waitFor(expected));
  // Replies are grouped by label because different methods may answer in any order; within a group
  // they keep arrival order.
  std::map<std::string, std::vector<Reply>> byMethod;
  for (const Reply& r : log->items()) byMethod[r.method].push_back(r);
  for (const MethodInfo& m : kQuoteMethods) {
    if (!m.hasStub) continue;
    SCOPED_TRACE(m.name);
    const std::vector<Reply>& replies = byMethod[std::string(m.name)];
    if (m.name == "subscribeFormula") {
      ASSERT_EQ(replies.size(), 3u);
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(replies[i].values.jsonString(),
                  json(R"({"result": {"i": )" + std::to_string(i) + "}}").jsonString());
      }
      continue;
    }
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].error.isEmpty()) << replies[0].error.jsonString();
    // Both sides go through json and jsonString, so only the values must match, not the sample's
    // spacing.
    EXPECT_EQ(replies[0].values.jsonString(), json(testsupport::replySample(m.form)).jsonString());
  }
}

TEST_F(QuoteServerTest, DelaysErrorsRawRepliesAndLogins) {
  std::string why;
  // SLOW requests wait 1500 ms, getMainContract always fails, authPid with pid 2 gets a raw body
  // and any other pid plain success, and getEtfInfo also pushes a job progress after its result.
  ASSERT_TRUE(server->loadScriptText(R"({
      "getMarketLastTradeDate": [{"when": {"marketCode": "SLOW"}, "delayMs": 1500,
                                  "result": {"result": 1}}],
      "getMainContract": [{"error": {"ErrorID": 42, "ErrorMsg": "bad"}}],
      "authPid": [{"when": {"pid": 2}, "raw": {"success": 1}}, {"result": {"success": true}}],
      "getEtfInfo": [{"result": {"result": {"etf": 1}},
                      "then": [{"method": "pushJobProgress", "params": {"jobID": 8}}]}]})",
                                     &why))
      << why;
  // Not logged in, so the server refuses the request with "not logined".
  const Client fresh = connect(0, -1, false);
  auto refused = std::make_shared<ReplyLog>();
  callStub(fresh, "getSectorList", refused);
  ASSERT_TRUE(refused->waitFor(1));
  EXPECT_EQ(refused->items()[0].error.jsonString(),
            json(R"({"error": {"error": "not logined"}})").jsonString());

  const Client c = connect();
  auto log = std::make_shared<ReplyLog>();
  // The 1 second timeout ends before the 1500 ms delay, so this callback gets the stub's own
  // timeout error.
  c.handler->getMarketLastTradeDate("SLOW", recordInt64Reply(log, "slow"), c.session(), 0, 1);
  callStub(c, "getMainContract", log);
  // pid 2 gets the raw {"success": 1}, a number rather than a boolean, which the test expects to
  // read back as false with no error.
  c.handler->authPid(2, recordSuccessReply(log, "raw"), c.session(), 0, 5);
  callStub(c, "getEtfInfo", log);
  ASSERT_TRUE(log->waitFor(4));
  ASSERT_TRUE(c.handler->pushes.waitFor(1));
  std::this_thread::sleep_for(1s);  // the late answer of the delayed request arrives meanwhile
  std::map<std::string, Reply> replies;
  for (const Reply& r : log->items()) replies[r.method] = r;
  // Still four after the delayed answer has come in, so that answer produced no second callback.
  EXPECT_EQ(log->items().size(), 4u);
  EXPECT_EQ(replies["slow"].error.getField("ErrorID").numberInt(), 200003);
  EXPECT_EQ(replies["getMainContract"].error.jsonString(),
            json(R"({"error": {"ErrorID": 42, "ErrorMsg": "bad"}})").jsonString());
  EXPECT_FALSE(replies["raw"].values.getField("success").boolean());
  EXPECT_TRUE(replies["raw"].error.isEmpty());
  // The push from the "then" list carries only jobID, so its data is empty.
  EXPECT_EQ(c.handler->pushes.items()[0], "pushJobProgress 8|{ }");
}

TEST_F(QuoteServerTest, PushesReachTheSignalsWithTheirDefaults) {
  const Client c = connect();
  // body is one push frame sent as is; seen is the line the recorder should add for it.
  struct Case {
    const char* body;
    const char* seen;  // nullptr: nothing
  };
  // A missing int64 reads as 9223372036854775807 and a missing int32 as 2147483647, while a value
  // of the wrong type reads as 0 or empty; 42.9 is cut to 42; 4294967297 is 2^32+1, whose low 32
  // bits give metaId 1; the first of two equal keys counts; an array datas arrives as an object
  // keyed "0", "1"; null params give all defaults; and method names match case-sensitively, so
  // "pushquote" is ignored.
  const Case cases[] = {
      {R"({"method": "pushJobProgress", "params": {"jobID": 42, "data": {"a": 1}}})",
       "pushJobProgress 42|{ \"a\" : 1 }"},
      {R"({"method": "pushJobProgress", "params": {"jobID": 42.9}})", "pushJobProgress 42|{ }"},
      {R"({"method": "pushJobProgress", "params": {"jobID": "x"}})", "pushJobProgress 0|{ }"},
      {R"({"method": "pushJobProgress", "params": {"jobID": 1, "jobID": 2}})",
       "pushJobProgress 1|{ }"},
      {R"({"method": "pushQuote", "params": {"metaId": 4294967297}})",
       "pushQuote 9223372036854775807|2147483647|2147483647|9223372036854775807|1|{ }"},
      {R"({"method": "pushQuote2", "params": {"seq": 3, "quoteData": {"q": 1}}})",
       "pushQuote2 3|2147483647|2147483647|9223372036854775807|2147483647|{ \"q\" : 1 }"},
      // Keys in any order, among others, and the first occurrence counts even when its type
      // gives the default.
      {R"({"method": "pushQuote", "params": {"quoteData": {"q": 1}, "x": 0, "metaId": 7,
           "seq": 5, "seq": 6, "period": 2.5, "historyArrived": 1, "dataBackType": "s",
           "metaId": 8, "quoteData": {"r": 2}}})",
       "pushQuote 5|1|0|2|7|{ \"q\" : 1 }"},
      {R"({"method": "pushCommonNotification", "params": {"type": 5, "type": "b", "data": 1,
           "data": {"d": 1}}})",
       "pushCommonNotification |{ }"},
      {R"({"method": "pushWholeQuote", "params": {"datas": [1, 2]}})",
       "pushWholeQuote 9223372036854775807|{ \"0\" : 1, \"1\" : 2 }"},
      {R"({"method": "pushWholeQuote", "params": {"datas": "s"}})",
       "pushWholeQuote 9223372036854775807|{ }"},
      {R"({"method": "pushCommonNotification", "params": {"type": 5}})",
       "pushCommonNotification |{ }"},
      {R"({"method": "pushExternalResp", "params": null})",
       "pushExternalResp 9223372036854775807||{ }|{ }"},
      {R"({"method": "pushquote", "params": {}})", nullptr},
      {R"({"method": "pushNothing", "params": {}})", nullptr},
  };
  // In the mixed pushQuote case the line reads seq 5, historyArrived 1, dataBackType "s" as 0,
  // period 2.5 as 2 and metaId 7, in that order.
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    // Each raw push must report 1, including those with no expected line.
    EXPECT_EQ(server->pushRaw(json(c.body)), 1);
    if (c.seen) expected.push_back(c.seen);
  }
  // A marker behind them all: the ignored pushes were handled by the time it arrives.
  server->push("pushCommonNotification", json(R"({"type": "end"})"));
  expected.push_back("pushCommonNotification end|{ }");
  // Comparing whole lists also checks that the lines arrive in send order.
  ASSERT_TRUE(c.handler->pushes.waitFor(expected.size()));
  EXPECT_EQ(c.handler->pushes.items(), expected);
}

// A push slot that throws, read in one piece with the reply behind it.
class ThrowingPushHandler : public SignalRecorder {
 public:
  using Handler::pushJobProgress;
  // The using-declaration keeps Handler's other pushJobProgress overloads visible next to this
  // override, which throws on every job progress push.
  void pushJobProgress(int64_t, const BSONObj&, SessionPtr) override {
    throw utils::GKError(1, "slot failed");
  }
};

TEST(QuotePushGuard, AThrowingPushDoesNotHoldBackTheReplyReadWithIt) {
  testsupport::startTestEngine();
  // The peer answers exactly one request: it reads the header, then the rest of the frame, and
  // writes a push and the reply together.
  testsupport::NetScriptedPeer peer([](testsupport::NetPeerConnection& connection) {
    const std::string head = connection.read(net::kPackageHeaderSize);
    // The peer gives up if the header arrives short.
    if (head.size() != net::kPackageHeaderSize) return;
    net::NetPackageHeader header;
    header.decode(head.data(), 0);
    // length counts the header too, so the body is length minus the header size.
    connection.read(header.length - net::kPackageHeaderSize);
    BSONObjBuilder push;
    push.append("method", "pushJobProgress");
    push.append("params", BSONObj());
    BSONObjBuilder result;
    result.append("result", "dir");
    BSONObjBuilder reply;
    reply.append("status", 0);
    reply.append("params", result.obj());
    const std::vector<char> first = testsupport::RpcLoopbackPeer::frame(push.obj(), 0, 4);
    // The reply takes the request's sequence so the client matches it to getDataDir; the push goes
    // out with sequence 0.
    const std::vector<char> second =
        testsupport::RpcLoopbackPeer::frame(reply.obj(), header.sequence, 3);
    // One write puts both frames in one buffer, so the client reads the throwing push and the
    // reply in one piece.
    std::string both(first.begin(), first.end());
    both.append(second.begin(), second.end());
    connection.write(both);
    // The connection stays open until the client closes it at the end of the test.
    connection.waitForClose();
  });
  const Client c = linkClient(peer.port(), boost::make_shared<ThrowingPushHandler>());
  ASSERT_TRUE(c.session());
  auto log = std::make_shared<ReplyLog>();
  c.handler->getDataDir(recordStringReply(log, "getDataDir"), c.session(), 0, 2);
  // The reply must arrive within 5 seconds, even though the slot for the push read before it
  // threw.
  ASSERT_TRUE(log->waitFor(1, 5s));
  EXPECT_TRUE(log->items()[0].error.isEmpty()) << log->items()[0].error.jsonString();
  EXPECT_EQ(log->items()[0].values.getField("result").str(), "dir");
  c.connector->close();
}

TEST_F(QuoteServerTest, SessionsFollowConnectionsAndTheServerCallsTheClient) {
  const Client first = connect();
  // Only this client reconnects, one second after losing its connection.
  const Client second = connect(0, 1);
  ASSERT_TRUE(server->waitForSessions(2));
  // Session ids of the requests the server has logged, in order; the two logins give 1 and 2.
  const auto sessionsSeen = [&] {
    std::vector<int> ids;
    for (const auto& r : server->requests()) ids.push_back(r.session);
    return ids;
  };
  EXPECT_EQ(sessionsSeen(), (std::vector<int>{1, 2}));

  bson::BSONObj error;
  // The server calls getDataDir on the client, which answers with this error object.
  server->call("getDataDir", BSONObj(), &error);
  EXPECT_EQ(
      error.jsonString(),
      json(R"({"error": {"ErrorID": 300000, "ErrorMsg": "function not realize"}})").jsonString());
  EXPECT_EQ(server->command("keepalive"), "ok { \"success\" : true }");

  // Both clients lose their connection; the one that reconnects gets a new session.
  const SessionPtr before = second.session();
  server->drop();
  // The first client, with reconnectSecond -1, stays without a session.
  ASSERT_TRUE(testsupport::eventually([&] { return first.session() == nullptr; }));
  ASSERT_TRUE(testsupport::eventually(
      [&] { return second.session() != nullptr && second.session() != before; }, 10s));
  ASSERT_TRUE(server->waitForSessions(1));
  // The new session needs its own login, which the server logs under id 3 rather than a reused
  // one.
  EXPECT_TRUE(logIn(second));
  EXPECT_EQ(sessionsSeen(), (std::vector<int>{1, 2, 3}));
}

TEST_F(QuoteServerTest, MuteTimesTheClientOutAndABadCrcBreaksTheConnection) {
  // A 1 second receive time-out with keep-alives every second; once the server is muted, the
  // client must report a session error within 15 seconds.
  const Client muted = connect(1);
  server->setMuted(true);
  ASSERT_TRUE(muted.handler->errors.waitFor(1, 15s));
  EXPECT_EQ(muted.handler->errors.items()[0].getField("error id").numberInt(), 10060);
  // Unmuted so that the next client can connect normally.
  server->setMuted(false);

  const Client broken = connect();
  // After the badcrc command the connected client must report a session error.
  EXPECT_EQ(server->command("badcrc"), "ok");
  ASSERT_TRUE(broken.handler->errors.waitFor(1));
  EXPECT_EQ(broken.handler->errors.items()[0].getField("error id").numberInt(), 10058);
}

TEST_F(QuoteServerTest, BarAndTickRowsDecodeThroughTheQuoteDecoders) {
  std::string why;
  const Client c = connect();
  for (const char* codec : {"stored", "zlib", "lzma", "brotli"}) {
    SCOPED_TRACE(codec);
    // One bar for metaID 3001 and one tick for 3000, both packed with the codec named where CODEC
    // stands.
    std::string text = R"({"requestFromCache": [{"when": {"metaID": 3001}, "bars": [
         {"time": 1704159000000, "open": 10.01, "high": 10.2, "low": 9.9, "close": 10.1,
          "volume": 1200, "amount": 12120.5, "openInterest": 7, "settlementPrice": 10.05,
          "preClose": 10.0, "suspendFlag": 1}], "codec": "CODEC"},
      {"when": {"metaID": 3000}, "ticks": [
         {"time": 1704159003250, "lastPrice": 10.0, "volume": 300, "amount": 3000.0,
          "openInt": 2, "transactionNum": 9, "open": 9.9, "high": 10.1, "low": 9.8,
          "lastClose": 9.95, "bidPrice": [9.99, 9.98], "bidVol": [100, 200],
          "askPrice": [10.01, 10.03], "askVol": [5, 6]}], "codec": "CODEC"}]})";
    // Replaces every CODEC, a word of length 5.
    for (std::size_t at; (at = text.find("CODEC")) != std::string::npos;) {
      text.replace(at, 5, codec);
    }
    ASSERT_TRUE(server->loadScriptText(text, &why)) << why;
    auto log = std::make_shared<ReplyLog>();
    for (const int32_t type : {3001, 3000}) {
      // The type number serves both as the metaID and as the reply's label.
      c.handler->requestFromCache("SH600000", 60000, type, 0, 0, 0, 0, 0,
                                  recordObjectPriceTickReply(log, std::to_string(type)),
                                  c.session(), 0, 5);
    }
    ASSERT_TRUE(log->waitFor(2));
    std::map<std::string, Reply> replies;
    for (const Reply& r : log->items()) replies[r.method] = r;

    // Decodes the result object of one labelled reply for SH 600000, with 1.0 as the last
    // argument, and expects the decoding to succeed.
    const auto decoded = [&](int32_t type) {
      quoter::RecordList records;
      const BSONObj reply =
          replies[std::to_string(type)].values.getField("result").embeddedObject();
      EXPECT_TRUE(quoter::decodeQuoteData("SH", "600000", type, reply, records, 1.0));
      return records;
    };
    const quoter::RecordList bars = decoded(3001);
    ASSERT_EQ(bars.size(), 1u);
    const auto& bar = static_cast<const quoter::KLineData&>(*bars[0]);
    EXPECT_EQ(bar.time, 1704159000000);
    EXPECT_DOUBLE_EQ(bar.open, 10.01);
    EXPECT_DOUBLE_EQ(bar.high, 10.2);
    EXPECT_DOUBLE_EQ(bar.low, 9.9);
    EXPECT_DOUBLE_EQ(bar.close, 10.1);
    EXPECT_EQ(bar.volume, 1200);
    EXPECT_NEAR(bar.amount, 12120.5, 1e-6);
    EXPECT_EQ(bar.openInterest, 7);
    EXPECT_DOUBLE_EQ(bar.settelementPrice, 10.05);
    EXPECT_DOUBLE_EQ(bar.preClose, 10.0);
    EXPECT_EQ(bar.suspendFlag, 1);
    // priceTick comes back in the reply's values next to result, not from the decoder.
    EXPECT_DOUBLE_EQ(replies["3001"].values.getField("priceTick").numberDouble(), 0.01);

    const quoter::RecordList ticks = decoded(3000);
    ASSERT_EQ(ticks.size(), 1u);
    const auto& tick = static_cast<const quoter::QuoterAllData&>(*ticks[0]);
    EXPECT_EQ(tick.time, 1704159003250);
    EXPECT_DOUBLE_EQ(tick.lastPrice, 10.0);
    EXPECT_EQ(tick.volume, 300);
    EXPECT_NEAR(tick.amount, 3000.0, 1e-6);
    EXPECT_EQ(tick.openInt, 2);
    EXPECT_EQ(tick.transactionNum, 9);
    EXPECT_DOUBLE_EQ(tick.lastClose, 9.95);
    EXPECT_NEAR(tick.bidPrice[0], 9.99, 1e-9);
    EXPECT_NEAR(tick.bidPrice[1], 9.98, 1e-9);
    // Only two bid levels were sent, so the third decodes as 0.
    EXPECT_EQ(tick.bidPrice[2], 0.0);
    EXPECT_NEAR(tick.askPrice[1], 10.03, 1e-9);
    EXPECT_EQ(tick.bidVol[1], 200);
    EXPECT_EQ(tick.askVol[0], 5);
  }
}

#ifdef TESORA_QUOTE_SERVER_PROGRAM
TEST(QuoteServerProgram, CommandsAnswerAndRequestsAreLogged) {
  testsupport::startTestEngine();
  const testsupport::TempDirectory dir;
  const std::string output = dir.file("quote_server_program.out");
  const std::string requestLog = dir.file("quote_server_program.log");
  // The program reads the request script, logs each request to requestLog and writes its output to
  // output.
  testsupport::NetPeerProcess program(
      TESORA_QUOTE_SERVER_PROGRAM,
      {"--script", testsupport::testDataFile("quote_server_default.json"), "--log", requestLog},
      output, true);
  // The first line of the output is the listening port.
  const std::optional<std::string> port = program.waitFirstLine();
  ASSERT_TRUE(port);
  // Everything after the port line and its newline, that is, the answers to the commands written
  // on stdin.
  const auto answers = [&] { return program.log().substr(port->size() + 1); };
  // Two commands: a push, answered "ok 0" before any client has connected, and an unknown one,
  // answered with an error.
  ASSERT_TRUE(program.writeInput("push pushJobProgress {\"jobID\": 1} 2\nbogus\n"));
  ASSERT_TRUE(
      testsupport::eventually([&] { return answers() == "ok 0\nerror: unknown command bogus\n"; }));

  const Client c =
      linkClient(static_cast<uint16_t>(std::stoi(*port)), boost::make_shared<SignalRecorder>());
  ASSERT_TRUE(c.session());
  auto log = std::make_shared<ReplyLog>();
  c.handler->authPid(7, recordSuccessReply(log, "authPid"), c.session(), 0, 5);
  ASSERT_TRUE(log->waitFor(1));
  ASSERT_TRUE(program.writeInput("push pushJobProgress {\"jobID\": 5} 2\n"));
  // The line checked is the second recorded push, the one sent just above.
  ASSERT_TRUE(c.handler->pushes.waitFor(2));
  EXPECT_EQ(c.handler->pushes.items()[1], "pushJobProgress 5|{ }");

  std::ifstream in(requestLog);
  std::string line;
  // The first logged request is the authPid call, with its params, session 1, its bytes in hex and
  // a positive sequence.
  ASSERT_TRUE(std::getline(in, line));
  const BSONObj entry = json(line);
  EXPECT_EQ(entry.getField("func").str(), "authPid");
  EXPECT_EQ(entry.getField("params").embeddedObject().getField("pid").numberInt(), 7);
  EXPECT_EQ(entry.getField("session").numberInt(), 1);
  EXPECT_EQ(entry.getField("hex").str(), "0e00000010706964000700000000");
  EXPECT_GT(entry.getField("seq").numberLong(), 0);
  c.connector->close();

  // Closing stdin lets the program finish; it must exit normally with status 0 within 5 seconds.
  program.closeInput();
  const std::optional<int> status = program.waitExit(5s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}
#endif

}  // namespace
}  // namespace quote_server_test
