// The quote service's service half, each figure against a baseline measured in the same run:
//   pipelined requests: 1000 getMarketLastTradeDate in flight, served by our quote server
//     (session, registry, dispatcher, slot, reply sender), against the loopback peer's "echo"
//     served by the bare request processor; requests per second, goal at least 0.9x;
//   the same served without the network (the serving cost alone, per request), against the
//     request processor's "echo"; goal at least 0.9x;
//   pushes: pushQuote packages through the session, the push dispatcher and the slot to the
//     signal, against a bare RPCConnection::pushCallback on the same connection; pushes per
//     second, goal at least 0.8x;
//   a 1 MiB requestFromCache reply through sendObjectPriceTickReply (built in place, packed
//     with zlib), against zlibPack of the same document; goal at least 0.9x.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bson/bsonobjbuilder.h"
#include "net/common_socket.h"
#include "net/rpc_client.h"
#include "net/rpc_engine.h"
#include "quote_service/connector.h"
#include "quote_service/handler.h"
#include "quote_service/reply_senders.h"
#include "quote_service/rpc_peer_session.h"
#include "tests/support/quote_test_server.h"
#include "tests/support/rpc_loopback_peer.h"
#include "utils/configuration.h"
#include "utils/payload_codec.h"

namespace {

using namespace verarovur::rpc_Quorle;
using ClientPtr = boost::shared_ptr<net::RPCClient>;
constexpr int kInFlight = 1000;

void startEngine() {
  auto configuration = boost::make_shared<utils::Configuration>(std::string(), 1);
  configuration->parse("[app]\nnetThreadNum=1\ndispatcherThreadNum=1\n");
  net::RPCEngine::instance()->init(configuration);
}

ClientPtr connectedClient(uint16_t port) {
  net::NetClientConfig config;
  config.address = "127.0.0.1:" + std::to_string(port);
  config.keepAliveCheckSecond = 0;
  config.timeoutSecond = 0;
  ClientPtr client = net::RPCEngine::instance()->makeClient("", config);
  client->call("connect", bson::BSONObj(), 0);
  return client;
}

bson::BSONObj marketParams() {
  bson::BSONObjBuilder b;
  b.append("marketCode", "SH");
  return b.obj();
}

std::unique_ptr<testsupport::QuoteTestServer> quoteServer(int compression) {
  testsupport::QuoteTestServerOptions options;
  options.compression = compression;
  options.keepRequests = false;
  auto server = std::make_unique<testsupport::QuoteTestServer>(options);
  std::string why;
  server->loadScriptText(R"({"authPid": [{"result": {"success": true}}],
      "getMarketLastTradeDate": [{"result": {"result": 1704988800000}}]})",
                         &why);
  return server;
}

// kInFlight requests queued at once, then every answer awaited; one batch per iteration.
void pipelined(benchmark::State& state, const ClientPtr& client, const std::string& method,
               const bson::BSONObj& params) {
  auto answered = std::make_shared<std::atomic<int64_t>>(0);
  auto failed = std::make_shared<std::atomic<int64_t>>(0);
  const net::RPCClient::Callback callback = [answered, failed](const bson::BSONObj&,
                                                               const bson::BSONObj& error, bool) {
    if (!error.isEmpty()) failed->fetch_add(1);
    answered->fetch_add(1, std::memory_order_release);
  };
  int64_t target = 0;
  for (auto _ : state) {
    for (int i = 0; i < kInFlight; ++i) client->callAsync(method, params, callback, 0);
    target += kInFlight;
    while (answered->load(std::memory_order_acquire) < target) std::this_thread::yield();
  }
  if (failed->load() > 0) state.SkipWithError("requests failed");
  state.SetItemsProcessed(state.iterations() * kInFlight);
  client->clearCallbacks();
}

void BM_Baseline_LoopbackEchoPipelined(benchmark::State& state) {
  testsupport::RpcLoopbackPeer peer;
  pipelined(state, connectedClient(peer.port()), "echo", marketParams());
}

void BM_ServiceHalfPipelined(benchmark::State& state) {
  const auto server = quoteServer(0);
  const ClientPtr client = connectedClient(server->port());
  bson::BSONObjBuilder pid;
  pid.append("pid", 1);
  client->call("authPid", pid.obj(), 0);
  pipelined(state, client, "getMarketLastTradeDate", marketParams());
}

// The same two servers without the network: one request handed to each on its own thread, the
// reply built and packed for a connection that was never connected (the send drops it). This
// is the serving cost alone, without the loopback's noise.
struct UnconnectedSession {
  UnconnectedSession() {
    auto strand = boost::make_shared<net::NetStrand>(io.get_executor());
    auto socket = boost::make_shared<net::CommonSocket>(strand);
    connection = boost::make_shared<net::RPCConnection>(strand, strand, socket);
  }
  boost::asio::io_context io;
  boost::shared_ptr<net::RPCConnection> connection;
};

// Answers getMarketLastTradeDate at once, as a service slot that has the value at hand.
class LastTradeDateHandler : public Handler {
 public:
  using Handler::getMarketLastTradeDate;
  bool getMarketLastTradeDate(const std::string&, int64_t& result, int64_t, SessionPtr) override {
    result = 1704988800000;
    return true;
  }
};

void BM_Baseline_ProcessorEchoServed(benchmark::State& state) {
  UnconnectedSession wire;
  net::RPCRequestProcessor processor;
  processor.addHandler("echo", [](const bson::BSONObj& params, int64_t,
                                  const boost::shared_ptr<net::NetConnection>&) {
    bson::BSONObjBuilder b;
    b.append("echo", params);
    return b.obj();
  });
  const bson::BSONObj params = marketParams();
  for (auto _ : state) processor.process("echo", params, 1, wire.connection);
  state.SetItemsProcessed(state.iterations());
}

void BM_ServiceHalfServed(benchmark::State& state) {
  UnconnectedSession wire;
  auto handler = boost::make_shared<LastTradeDateHandler>();
  handler->registerMethods();
  auto session = boost::make_shared<RPCPeerSession>(wire.connection,
                                                    boost::weak_ptr<RPCSessionHolder>(), handler);
  const bson::BSONObj params = marketParams();
  for (auto _ : state) session->process("getMarketLastTradeDate", params, 1, wire.connection);
  state.SetItemsProcessed(state.iterations());
}

// A client whose pushes end in a counter: the signal of a Handler behind a Connector, or the
// connection's bare push callback.
struct PushClient {
  explicit PushClient(uint16_t port, bool bare) {
    client = connectedClient(port);
    handler = boost::make_shared<Handler>();
    handler->registerMethods();
    handler->pushQuoteSignal.connect(
        [this](int64_t, int, int, int64_t, int, const bson::BSONObj&, SessionPtr) {
          received.fetch_add(1, std::memory_order_release);
        });
    auto connection = client->getConnection();
    auto session = boost::make_shared<RPCPeerSession>(connection,
                                                      boost::weak_ptr<RPCSessionHolder>(), handler);
    if (bare) {
      connection->pushCallback = [this](const std::string&, const bson::BSONObj&) {
        received.fetch_add(1, std::memory_order_release);
      };
    } else {
      session->attach();
    }
    this->session = session;
  }
  ~PushClient() { client->clearCallbacks(); }

  ClientPtr client;
  boost::shared_ptr<Handler> handler;
  SessionPtr session;
  std::atomic<int64_t> received{0};
};

void pushes(benchmark::State& state, bool bare) {
  const auto server = quoteServer(5);
  PushClient client(server->port(), bare);
  if (!server->waitForSessions(1)) {
    state.SkipWithError("no session");
    return;
  }
  bson::BSONObjBuilder quote;
  quote.append("seq", 1LL);
  quote.append("historyArrived", 1);
  quote.append("dataBackType", 0);
  quote.append("period", 60000LL);
  quote.append("metaId", 3001);
  bson::BSONObjBuilder data;
  data.append("lastPrice", 10.01);
  data.append("volume", 1200LL);
  quote.append("quoteData", data.obj());
  const bson::BSONObj params = quote.obj();
  int64_t target = 0;
  for (auto _ : state) {
    server->push("pushQuote", params, kInFlight);
    target += kInFlight;
    while (client.received.load(std::memory_order_acquire) < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kInFlight);
}

void BM_Baseline_BarePushCallback(benchmark::State& state) { pushes(state, true); }
void BM_PushQuoteToSignal(benchmark::State& state) { pushes(state, false); }

// About 1 MiB of prices and volumes: numbers with the repetition of real market data.
bson::BSONObj largeResult() {
  std::mt19937 random(7);
  bson::BSONObjBuilder b;
  std::vector<char> column(1 << 20);
  int32_t price = 1000;
  for (std::size_t i = 0; i + 4 <= column.size(); i += 4) {
    price += static_cast<int32_t>(random() % 5) - 2;
    std::memcpy(column.data() + i, &price, 4);
  }
  b.appendBinData("B", static_cast<int>(column.size()), 0, column.data());
  b.append("T", 9);
  return b.obj();
}

void BM_Baseline_ZlibPackOfTheReply(benchmark::State& state) {
  const bson::BSONObj result = largeResult();
  bson::BSONObjBuilder reply;
  reply.append("status", 0);
  bson::BSONObjBuilder params;
  params.append("result", result);
  params.append("priceTick", 0.01);
  reply.append("params", params.obj());
  const bson::BSONObj document = reply.obj();
  std::vector<char> out;
  for (auto _ : state) {
    utils::zlibPack(document.objdata(), static_cast<std::size_t>(document.objsize()), out, 0);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * document.objsize());
}

void BM_SendObjectPriceTickReply(benchmark::State& state) {
  UnconnectedSession wire;
  auto handler = boost::make_shared<Handler>();
  auto session = boost::make_shared<RPCPeerSession>(wire.connection,
                                                    boost::weak_ptr<RPCSessionHolder>(), handler);
  const bson::BSONObj result = largeResult();
  for (auto _ : state) {
    sendObjectPriceTickReply(result, 0.01, bson::BSONObj(), 1, session, net::kSingleReply);
  }
  state.SetBytesProcessed(state.iterations() * (result.objsize() + 50));
}

}  // namespace

BENCHMARK(BM_Baseline_LoopbackEchoPipelined)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ServiceHalfPipelined)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Baseline_ProcessorEchoServed);
BENCHMARK(BM_ServiceHalfServed);
BENCHMARK(BM_Baseline_BarePushCallback)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PushQuoteToSignal)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Baseline_ZlibPackOfTheReply)->MinTime(1.0);
BENCHMARK(BM_SendObjectPriceTickReply)->MinTime(1.0);

int main(int argc, char** argv) {
  startEngine();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
