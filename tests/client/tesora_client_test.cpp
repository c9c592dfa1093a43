// The market-data client's life against our quote server: configuration, connecting, the states
// in between, pushes on the job-progress thread, and destruction.

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/async_caller.h"
#include "tests/client/tesora_client_fixture.h"
#include "tests/support/eventually.h"
#include "utils/configuration.h"
#include "utils/thread_name.h"

namespace tesora_test {
namespace {

using se::Tesora;

TEST_F(TesoraTest, LoadConfigFindsOnlyExactLowerCaseSections) {
  const std::string path = writeConfig("[client]", {"address=1.1.1.1:1", "[Client_Backup]",
                                                    "address=2.2.2.2:2", "requestTimeoutSecond=7"});
  struct Case {
    const char* name;
    int code;
    const char* address;
  };
  const Case kCases[] = {{"client", 0, "1.1.1.1:1"},
                         {"client_backup", 0, "2.2.2.2:2"},
                         {"Client_Backup", -99, "9.9.9.9:9"},
                         {"backup", -99, "9.9.9.9:9"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto t = Tesora::create();
    t->set_config_addr("9.9.9.9:9");
    EXPECT_EQ(t->load_config(path, c.name), c.code);
    EXPECT_EQ(t->get_config_addr(), c.address);
    EXPECT_EQ(t->requestTimeoutSecond(), std::string(c.name) == "client_backup" ? 7 : 60);
  }
}

TEST_F(TesoraTest, LoadConfigKeepsSettingsWhenTheFileIsMissingOrRefused) {
  auto t = Tesora::create();
  ASSERT_EQ(t->load_config(writeConfig("[client]", {"address=1.1.1.1:1"}), "client"), 0);
  EXPECT_EQ(t->load_config("/nonexistent/dir/quote.ini", "client"), -99);
  EXPECT_EQ(t->get_config_addr(), "1.1.1.1:1");

  // Over the store's cap; sparse, so it costs no disk.
  const testsupport::TempDirectory dir;
  const std::string big = dir.file("big.ini");
  { std::ofstream(big) << "[client]\naddress=3.3.3.3:3\n"; }
  std::filesystem::resize_file(big, utils::Configuration::kMaxFileBytes + 1);
  EXPECT_EQ(t->load_config(big, "client"), -92);
  EXPECT_EQ(t->get_config_addr(), "1.1.1.1:1");
}

TEST_F(TesoraTest, ConnectAnnouncesTheProcessAndFetchesBothDirectories) {
  connectClient();
  EXPECT_TRUE(client->is_connected());
  EXPECT_EQ(client->get_peer_addr(), address());
  EXPECT_EQ(client->appDir(), "/opt/quote/bin");
  EXPECT_EQ(client->get_data_dir(), "/opt/quote/data");
  const auto requests = server->requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].func, "authPid");
  EXPECT_EQ(requests[0].params.getField("pid").numberInt(), static_cast<int>(::getpid()));
  EXPECT_EQ(requests[1].func, "getAppBinDir");
  EXPECT_EQ(requests[2].func, "getDataDir");
}

// A set-up request that cannot be sent goes on to the next step from its failure alone: each
// step after it is asked for once.
TEST_F(TesoraTest, ASetUpRequestThatCannotBeSentMovesTheSetUpOnOnce) {
  struct Row {
    const char* unsent;
    std::vector<std::string> served;  // the session's requests, the script's query last
  };
  const Row kRows[] = {
      {"authPid", {"getAppBinDir", "getDataDir", "getMarketLastTradeDate"}},
      {"getAppBinDir", {"authPid", "getDataDir", "getMarketLastTradeDate"}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.unsent);
    server = testsupport::startDefaultQuoteServer();
    auto unpackable = makeClient<UnpackableTesora>();
    unpackable->refuse({row.unsent});
    client = unpackable;
    ASSERT_EQ(client->connect().first, 0);
    // Answered (or refused, without the login) after anything the set-up sent twice.
    errorIdOf([&] { client->get_market_last_trade_date("SH"); });
    EXPECT_EQ(requestsOfSession(*server, 1), row.served);
    client.reset();
  }
}

TEST_F(TesoraTest, ConnectToAClosedPortReportsTheErrorAndThePeer) {
  uint16_t port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  client = makeClient();
  const std::string peer = "127.0.0.1:" + std::to_string(port);
  client->set_config_addr(peer);
  const auto [code, message] = client->connect();
  EXPECT_EQ(code, -124);
  EXPECT_EQ(message.rfind("rpc connect failed, error:{", 0), 0u) << message;
  EXPECT_TRUE(message.ends_with("}, peer:" + peer)) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos);
  EXPECT_FALSE(client->is_connected());
}

TEST_F(TesoraTest, RefusedAnnouncementStillConnects) {
  script(R"({"authPid": [{"error": {"ErrorID": 7, "ErrorMsg": "no"}, "login": true}]})");
  connectClient();
  EXPECT_EQ(client->get_data_dir(), "/opt/quote/data");
}

TEST_F(TesoraTest, NoConnectorMeansNoSession) {
  auto t = Tesora::create();
  auto expectNoSession = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_FALSE(t->is_connected());
    EXPECT_EQ(t->get_peer_addr(), "");
    EXPECT_EQ(errorIdOf([&] { t->get_market_last_trade_date("SH"); }), 200000);
  };
  expectNoSession("constructed");
  t->init();
  expectNoSession("initialised");
  t->set_config_addr(address());
  ASSERT_EQ(t->connect().first, 0);
  EXPECT_TRUE(t->is_connected());
  EXPECT_EQ(t->shutdown(), 0);
  expectNoSession("shut down");
  EXPECT_EQ(t->shutdown(), 0);
  expectNoSession("shut down twice");
}

// A new session's requests when the script's first query follows the announcement.
const std::vector<std::string> kAnnouncedThenQueried = {"authPid", "getAppBinDir", "getDataDir",
                                                        "getMarketLastTradeDate"};

TEST_F(TesoraTest, ReconnectClosesTheFirstConnection) {
  client = makeClient(5, {"reconnectSecond=1"});
  ASSERT_EQ(client->connect().first, 0);
  ASSERT_TRUE(server->waitForSessions(1));
  ASSERT_EQ(client->connect().first, 0);
  EXPECT_TRUE(testsupport::eventually([&] { return server->sessionCount() == 1; }));
  EXPECT_TRUE(client->is_connected());
  // The first client would otherwise come back by itself after its reconnect delay.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(server->sessionCount(), 1);
}

TEST_F(TesoraTest, FailedConnectLaterConnectsThroughTheClientsReconnect) {
  const uint16_t port = server->port();
  client = makeClient(5, {"reconnectSecond=1"});
  server.reset();
  EXPECT_EQ(client->connect().first, -124);
  server = testsupport::startDefaultQuoteServer(port);
  ASSERT_TRUE(testsupport::eventually([&] { return client->session() != nullptr; }, 10s));
  EXPECT_TRUE(client->is_connected());
  EXPECT_EQ(client->get_peer_addr(), address());
  // No connect announced this session: the client did, and the service serves it.
  EXPECT_EQ(errorIdOf([&] { client->get_market_last_trade_date("SH"); }), 0);
  EXPECT_EQ(requestsOfSession(*server, 1), kAnnouncedThenQueried);
}

// The service checks the login per connection: every session the client makes after a lost
// connection announces the process again, ahead of the script's own requests, and refreshes
// the two directories when the service answers for them.
TEST_F(TesoraTest, EachReconnectAnnouncesTheProcessBeforeTheScriptsRequests) {
  constexpr int kReconnectSecond = 1;
  client = makeClient(5, {"reconnectSecond=" + std::to_string(kReconnectSecond)});
  ASSERT_EQ(client->connect().first, 0);
  struct Round {
    const char* rules;
    const char* appDir;  // what the client holds once the new session's answers are in
    const char* dataDir;
  };
  const Round kRounds[] = {
      {R"({"getAppBinDir": {"result": {"result": "/b2"}},
           "getDataDir": {"result": {"result": "/d2"}}})",
       "/b2", "/d2"},
      // A directory the service fails to give keeps the text it replaces.
      {R"({"getAppBinDir": {"error": {"ErrorID": 5, "ErrorMsg": "no"}},
           "getDataDir": {"result": {"result": "/d3"}}})",
       "/b2", "/d3"},
  };
  int session = 1;
  for (const Round& round : kRounds) {
    SCOPED_TRACE(round.dataDir);
    script(round.rules);
    const auto before = client->session();
    ASSERT_NE(before, nullptr);
    const auto dropped = std::chrono::steady_clock::now();
    server->drop();
    ++session;
    // The script asks as soon as the new session is there, as a loop retrying its query would.
    verarovur::rpc_Quorle::SessionPtr now;
    while (!(now = client->session()) || now == before) {
      ASSERT_LT(std::chrono::steady_clock::now() - dropped, 10s) << "no new session";
      std::this_thread::yield();
    }
    int64_t lastTradeDate = 0;
    EXPECT_NO_THROW(lastTradeDate = client->get_market_last_trade_date("SH"));
    EXPECT_EQ(lastTradeDate, 1704988800000);
    EXPECT_LE(std::chrono::steady_clock::now() - dropped,
              std::chrono::seconds(kReconnectSecond + 1));
    EXPECT_EQ(requestsOfSession(*server, session), kAnnouncedThenQueried);
    EXPECT_TRUE(testsupport::eventually([&] { return client->get_data_dir() == round.dataDir; }));
    EXPECT_EQ(client->appDir(), round.appDir);
  }
  for (const auto& r : server->requests()) {
    if (r.func == "authPid") {
      EXPECT_EQ(r.params.getField("pid").numberInt(), ::getpid());
    }
  }
  EXPECT_EQ(requestsOf("authPid"), 3u);
}

// Records the pushes of one subscription with the thread that delivered each.
struct PushLog {
  Recorded<std::string> entries;
  se::QuoteSink sink() {
    return [this](const se::QuotePush& p) {
      entries.add(utils::currentThreadName() + " " + std::to_string(static_cast<int>(p.kind)) +
                  " " + std::to_string(p.seq) + " " + p.data.jsonString());
    };
  }
};

void subscribe(Tesora& t, int64_t seq, se::QuoteSink sink) {
  t.setSubscription(seq, boost::make_shared<const se::QuoteSink>(std::move(sink)));
}

TEST_F(TesoraTest, PushesArriveInOrderOnTheJobProgressThread) {
  connectClient();
  PushLog log;
  subscribe(*client, 5, log.sink());
  Recorded<std::string> jobs;
  {
    boost::unique_lock<boost::shared_mutex> lock(client->jobMutex);
    client->jobProgress[9] =
        boost::make_shared<se::DorcAsyncJob>(se::DorcAsyncJob{[&](const bson::BSONObj& data) {
          jobs.add(utils::currentThreadName() + " " + data.jsonString());
          return data.getField("done").boolean();
        }});
    client->externalResps[4] = boost::make_shared<se::DorcAsync3>(se::DorcAsync3{
        [&](const std::string& type, const bson::BSONObj&, const bson::BSONObj& error) {
          jobs.add(utils::currentThreadName() + " " + type + " " + error.jsonString());
          return false;
        }});
  }
  const int n = 20;
  for (int i = 0; i < n; ++i) {
    const std::string quote = R"({"i": )" + std::to_string(i) + "}";
    switch (i % 4) {
      case 0:
        server->push("pushQuote",
                     json(R"({"seq": 5, "historyArrived": 1, "quoteData": )" + quote + "}"));
        break;
      case 1:
        server->push("pushQuote2",
                     json(R"({"seq": 5, "historyArrived": 1, "quoteData": )" + quote + "}"));
        break;
      case 2:
        server->push("pushWholeQuote", json(R"({"seq": 5, "datas": )" + quote + "}"));
        break;
      default:
        // Dropped: no history yet, another subscription, and a push nothing listens to.
        server->push("pushQuote", json(R"({"seq": 5, "historyArrived": 0})"));
        server->push("pushQuote", json(R"({"seq": 6, "historyArrived": 1})"));
        server->push("pushCommonNotification", json(R"({"type": "t"})"));
    }
  }
  server->push("pushJobProgress", json(R"({"jobID": 9, "data": {"done": false}})"));
  server->push("pushJobProgress", json(R"({"jobID": 9, "data": {"done": true}})"));
  server->push("pushJobProgress", json(R"({"jobID": 9, "data": {"late": 1}})"));
  server->push("pushExternalResp", json(R"({"jobID": 4, "type": "x", "error": {"e": 1}})"));
  server->push("pushQuote", json(R"({"seq": 5, "historyArrived": 1, "quoteData": {"end": 1}})"));

  ASSERT_TRUE(log.entries.waitFor(16));
  ASSERT_TRUE(jobs.waitFor(3));
  std::vector<std::string> expected;
  for (int i = 0; i < n; ++i) {
    if (i % 4 == 3) continue;
    expected.push_back("job_progress_0 " + std::to_string(i % 4) + " 5 " +
                       json(R"({"i": )" + std::to_string(i) + "}").jsonString());
  }
  expected.push_back("job_progress_0 0 5 " + json(R"({"end": 1})").jsonString());
  EXPECT_EQ(log.entries.items(), expected);
  EXPECT_EQ(jobs.items(),
            (std::vector<std::string>{"job_progress_0 " + json(R"({"done": false})").jsonString(),
                                      "job_progress_0 " + json(R"({"done": true})").jsonString(),
                                      "job_progress_0 x " + json(R"({"e": 1})").jsonString()}));
  boost::shared_lock<boost::shared_mutex> lock(client->jobMutex);
  EXPECT_EQ(client->jobProgress.count(9), 0u);
  EXPECT_EQ(client->externalResps.count(4), 1u);
  lock.unlock();
  client->join();  // the receivers use this test's locals
}

TEST_F(TesoraTest, SecondInitKeepsOneThreadAndOneDeliveryPerPush) {
  connectClient();
  EXPECT_EQ(threadsNamed("job_progress_0"), 1);
  EXPECT_EQ(client->init(), 0);
  EXPECT_EQ(threadsNamed("job_progress_0"), 1);
  EXPECT_FALSE(client->is_connected());  // the new connector has no client
  EXPECT_TRUE(testsupport::eventually([&] { return server->sessionCount() == 0; }));
  ASSERT_EQ(client->connect().first, 0);
  PushLog log;
  subscribe(*client, 1, log.sink());
  server->push("pushQuote", json(R"({"seq": 1, "historyArrived": 1, "quoteData": {"a": 1}})"));
  server->push("pushQuote", json(R"({"seq": 1, "historyArrived": 1, "quoteData": {"b": 1}})"));
  ASSERT_TRUE(log.entries.waitFor(2));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.entries.items().size(), 2u);
  client->join();
}

TEST_F(TesoraTest, AReceiverReplacedByAnotherGetsNoMorePushesOfItsBatch) {
  connectClient();
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  subscribe(*client, 1, [&](const se::QuotePush&) {
    ++first;
    subscribe(*client, 1, [&](const se::QuotePush&) { ++second; });
  });
  // Sent many to a write: they reach the job-progress thread as one batch.
  const int n = 64;
  server->push("pushQuote", json(R"({"seq": 1, "historyArrived": 1, "quoteData": {"a": 1}})"), n);
  ASSERT_TRUE(testsupport::eventually([&] { return first + second == n; }));
  EXPECT_EQ(first.load(), 1);
  client->join();
}

TEST_F(TesoraTest, PushesDroppedUnreadTakeNoGate) {
  client = Tesora::create();
  std::atomic<int> takes{0};
  client->quotePushGate = [&](const boost::function<void()>& lookUpAndDeliver) {
    ++takes;
    lookUpAndDeliver();
  };
  client->init();
  ASSERT_EQ(client->load_config(writeConfig("[client]", {"address=" + address()}), "client"), 0);
  ASSERT_EQ(client->connect().first, 0);
  PushLog log;
  subscribe(*client, 1, log.sink());
  server->push("pushQuote", json(R"({"seq": 1, "historyArrived": 0, "quoteData": {"a": 1}})"), 64);
  server->push("pushQuote2", json(R"({"seq": 1, "historyArrived": 0, "quoteData": {"a": 1}})"), 64);
  server->push("pushQuote", json(R"({"seq": 1, "historyArrived": 1, "quoteData": {"b": 1}})"));
  ASSERT_TRUE(log.entries.waitFor(1));
  EXPECT_EQ(takes.load(), 1);
  client->join();
}

TEST_F(TesoraTest, ThrowingReceiverLeavesTheThreadRunning) {
  connectClient();
  PushLog log;
  subscribe(*client, 1, [&](const se::QuotePush& p) {
    if (p.data.hasField("bad")) throw std::runtime_error("receiver");
    log.sink()(p);
  });
  server->push("pushQuote", json(R"({"seq": 1, "historyArrived": 1, "quoteData": {"bad": 1}})"));
  server->push("pushQuote", json(R"({"seq": 1, "historyArrived": 1, "quoteData": {"ok": 1}})"));
  ASSERT_TRUE(log.entries.waitFor(1));
  EXPECT_NE(log.entries.items()[0].find("ok"), std::string::npos);
  client->join();
}

TEST_F(TesoraTest, DestructionWithPushesQueuedJoinsTheThread) {
  // Stopped during the first delivery, or amid the pushes queued meanwhile, which the job
  // thread runs as one batch.
  for (const int stopAfter : {1, 3}) {
    SCOPED_TRACE(stopAfter);
    connectClient();
    std::atomic<int> delivered{0};
    subscribe(*client, 1, [&](const se::QuotePush&) {
      ++delivered;
      std::this_thread::sleep_for(20ms);
    });
    server->push("pushQuote", json(R"({"seq": 1, "historyArrived": 1, "quoteData": {"a": 1}})"),
                 50);
    ASSERT_TRUE(testsupport::eventually([&] { return delivered.load() >= stopAfter; }));
    // The owner's explicit stop joins at once; the queued pushes are dropped.
    const auto start = std::chrono::steady_clock::now();
    client->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(threadsNamedOnceGone("job_progress_0"), 0);
    const int seen = delivered.load();
    EXPECT_LT(seen, 50);
    client.reset();
    EXPECT_EQ(delivered.load(), seen);
  }
}

TEST_F(TesoraTest, DestructionWhileAPushIsHandledEndsTheThread) {
  connectClient();
  std::atomic<int> delivered{0};
  subscribe(*client, 1, [&](const se::QuotePush&) {
    ++delivered;
    std::this_thread::sleep_for(20ms);
  });
  server->push("pushQuote", json(R"({"seq": 1, "historyArrived": 1, "quoteData": {"a": 1}})"), 50);
  ASSERT_TRUE(testsupport::eventually([&] { return delivered.load() > 0; }));
  // Whichever side lets go last, the handler or this thread, the thread ends and nothing more
  // is delivered.
  client.reset();
  EXPECT_TRUE(testsupport::eventually([] { return threadsNamed("job_progress_0") == 0; }));
  EXPECT_LT(delivered.load(), 50);
}

TEST_F(TesoraTest, DestructionFromItsOwnHandlerEndsTheThread) {
  connectClient();
  // The receiver holds the last owner and drops it while it runs on the job-progress thread.
  auto holder = std::make_shared<boost::shared_ptr<Tesora>>(client);
  std::atomic<bool> dropped{false};
  subscribe(*client, 1, [holder, &dropped](const se::QuotePush&) {
    holder->reset();
    dropped = true;
  });
  client.reset();
  server->push("pushQuote", json(R"({"seq": 1, "historyArrived": 1, "quoteData": {"a": 1}})"));
  ASSERT_TRUE(testsupport::eventually([&] { return dropped.load(); }));
  EXPECT_TRUE(testsupport::eventually([] { return threadsNamed("job_progress_0") == 0; }));
  EXPECT_TRUE(testsupport::eventually([&] { return server->sessionCount() == 0; }));
}

// A receiver whose thread is ended under it (Python does that to a thread asking for its lock
// while the interpreter finalises): the forced unwind passes the receiver guard, which would
// otherwise make the runtime abort the process, and ends only that thread.
TEST(TesoraReceivers, ThreadEndedInsideAReceiverEndsOnlyThatThread) {
  auto made = Tesora::create();
  std::atomic<int> exited{0};
  subscribe(*made, 1, [&](const se::QuotePush&) {
    ++exited;
    pthread_exit(nullptr);
  });
  const auto ends = [&](const bson::BSONObj&) -> bool {
    ++exited;
    pthread_exit(nullptr);
  };
  made->jobProgress[2] = boost::make_shared<se::DorcAsyncJob>(se::DorcAsyncJob{ends});
  made->externalResps[3] = boost::make_shared<se::DorcAsync3>(
      se::DorcAsync3{[&](const std::string&, const bson::BSONObj& data, const bson::BSONObj&) {
        return ends(data);
      }});
  const std::vector<std::function<void()>> handlers = {
      [&] { made->onPushWholeQuote(1, bson::BSONObj()); },
      [&] { made->onJobProgress(2, bson::BSONObj()); },
      [&] { made->onExternalResp(3, "t", bson::BSONObj(), bson::BSONObj()); }};
  for (const auto& handler : handlers) {
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void* run) -> void* {
                    (*static_cast<const std::function<void()>*>(run))();
                    return nullptr;
                  },
                  const_cast<std::function<void()>*>(&handler)),
              0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
  }
  EXPECT_EQ(exited.load(), 3);
  // The entries stay: the receivers never answered.
  EXPECT_EQ(made->jobProgress.count(2), 1u);
}

// The job-progress thread itself ended under a receiver, as the finalising interpreter ends a
// thread asking for its lock: the stops and the join after it still return.
TEST(TesoraReceivers, JobThreadEndedUnderAReceiverIsStillJoined) {
  auto made = Tesora::create();
  made->init();
  made->postToJobThread([] { pthread_exit(nullptr); });
  ASSERT_TRUE(testsupport::eventually([&] { return made->threadsEnded(); }));
  // On a thread of its own: a join that waited for good would hang the test, not fail it.
  auto joined = std::make_shared<std::atomic<bool>>(false);
  std::thread([made, joined] {
    made->stop();
    made->join();
    *joined = true;
  }).detach();
  EXPECT_TRUE(testsupport::eventually([&] { return joined->load(); }));
}

// The lock a Python caller holds: the receiver needs it, and the caller keeps it through a
// blocking call, or through a stop as it drops the client, which waits for the receiver only
// within its bound. The thread ends, to be joined, once the receiver returns.
TEST_F(TesoraTest, CallsReturnWhileAReceiverWaitsForTheCallersLock) {
  struct Row {
    const char* call;
    std::function<void()> whileHeld;
  };
  const Row kRows[] = {
      {"blocking call",
       [&] {
         EXPECT_EQ(std::get<0>(se::syncCall(se::stub::getDataDir, *client, client->session())),
                   "/opt/quote/data");
       }},
      {"stop",
       [&] {
         const auto start = std::chrono::steady_clock::now();
         client->stop();
         const auto took = std::chrono::steady_clock::now() - start;
         EXPECT_GE(took, Tesora::kStopWait);
         EXPECT_LT(took, 10 * Tesora::kStopWait);
         EXPECT_FALSE(client->threadsEnded());
       }},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.call);
    connectClient();
    std::mutex interpreter;
    std::atomic<bool> entered{false};
    std::atomic<bool> onOwnThread{false};
    Recorded<int> delivered;
    subscribe(*client, 1, [&](const se::QuotePush&) {
      onOwnThread = client->isOwnThread();
      entered = true;
      std::lock_guard<std::mutex> lock(interpreter);
      delivered.add(1);
    });
    {
      std::lock_guard<std::mutex> lock(interpreter);
      server->push("pushQuote", json(R"({"seq": 1, "historyArrived": 1, "quoteData": {"a": 1}})"));
      ASSERT_TRUE(testsupport::eventually([&] { return entered.load(); }));
      EXPECT_TRUE(onOwnThread.load());
      EXPECT_FALSE(client->isOwnThread());
      row.whileHeld();
    }
    EXPECT_TRUE(delivered.waitFor(1));
    client->join();
    EXPECT_TRUE(client->threadsEnded());
    EXPECT_EQ(threadsNamedOnceGone("job_progress_0"), 0);
  }
}

// Runs in a fresh process through the test below: no engine was ever started there.
TEST(TesoraWithoutEngine, DISABLED_ConnectWithoutEngineFails) {
  auto t = Tesora::create();
  t->init();
  t->set_config_addr("127.0.0.1:1");
  const auto result = t->connect();
  EXPECT_EQ(result.first, -109);
  EXPECT_EQ(result.second, "create client failed");
}

TEST(TesoraWithoutEngine, ConnectWithoutEngineGivesCreateClientFailed) {
  const testsupport::ChildResult child =
      testsupport::runTestInChild("TesoraWithoutEngine.DISABLED_ConnectWithoutEngineFails", {});
  EXPECT_TRUE(child.passedOneTest()) << child.output;
}

}  // namespace
}  // namespace tesora_test
