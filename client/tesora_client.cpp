#include "client/tesora_client.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/ref.hpp>
#include <cstddef>
#include <exception>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "bson/bsonobjbuilder.h"
#include "client/announcing_connector.h"
#include "client/async_caller.h"
#include "net/rpc_client.h"
#include "net/rpc_engine.h"
#include "quote_service/rpc_peer_session.h"
#include "utils/configuration.h"
#include "utils/forced_unwind.h"
#include "utils/gklog.h"
#include "utils/text_codec.h"
#include "utils/thread_name.h"
#include "utils/time_utils.h"

namespace se {

namespace rq = verarovur::rpc_Quorle;

namespace {

// A receiver's exception must not end the job-progress thread; a forced unwind goes on.
template <typename Body>
void guarded(const void* self, const char* where, Body body) {
  try {
    body();
  } catch (const std::exception& e) {
    GKLOG_AT(utils::kLogError, self, where, "push receiver failed: %1%", e.what());
  } catch (...) {
    utils::rethrowForcedUnwind();
    GKLOG_AT(utils::kLogError, self, where, "push receiver failed");
  }
}

// A quote push sent before its subscription's history: no receiver sees it.
bool dropsUnread(const QuotePush& push) {
  return push.kind != QuotePush::Kind::WholeQuote && push.historyArrived == 0;
}

}  // namespace

boost::shared_ptr<Tesora> Tesora::create() {
  // The constructor is private; make_shared cannot reach it.
  return boost::shared_ptr<Tesora>(new Tesora());
}

Tesora::Tesora()
    : ioService(boost::make_shared<boost::asio::io_context>()), clock_(&utils::nowSecondsMs) {}

Tesora::~Tesora() {
  stop();
  shutdown();
}

boost::weak_ptr<Tesora> Tesora::weakSelf() {
  return boost::static_pointer_cast<Tesora>(shared_from_this());
}

void Tesora::replaceConnector(ConnectorPtr next) {
  ConnectorPtr previous;
  {
    std::lock_guard<std::mutex> lock(connectorMutex_);
    previous.swap(connector);
    connector = std::move(next);
  }
  // A dropped connector left open keeps its client reconnecting for ever.
  if (previous) previous->close();
}

Tesora::ConnectorPtr Tesora::getConnector() const {
  std::lock_guard<std::mutex> lock(connectorMutex_);
  return connector;
}

rq::SessionPtr Tesora::session() const {
  const ConnectorPtr current = getConnector();
  return current ? current->getSession() : rq::SessionPtr();
}

int Tesora::init() {
  replaceConnector(boost::make_shared<rq::Connector>(boost::shared_ptr<net::RPCClient>()));
  // A second init would start a second thread and connect every slot again: each push twice.
  std::call_once(started_, [this] {
    work = boost::make_shared<WorkGuard>(ioService->get_executor());
    const boost::shared_ptr<boost::asio::io_context> io = ioService;
    const std::string name = "job_progress_" + std::to_string(threads.size());
    // Named here, so the name is there once init returns.
    boost::thread* thread = threads.create_thread([io] { io->run(); });
    utils::setThreadName(thread->native_handle(), name.c_str());
    strand = boost::make_shared<Strand>(ioService->get_executor());

    const boost::weak_ptr<Tesora> weak = weakSelf();
    // The quote slots only queue, synchronously, and a signal of this client is emitted only
    // while the client lives: no reference is taken per push (the job-progress thread takes one
    // on the same count for each push it delivers, and the two threads would pass it back and
    // forth).
    pushQuoteSignal.connect([this](int64_t seq, int history, int back, int64_t period, int meta,
                                   const bson::BSONObj& data, const rq::SessionPtr& session) {
      postPushQuote(seq, history, back, period, meta, data, session);
    });
    pushQuote2Signal.connect([this](int64_t seq, int history, int back, int64_t period, int meta,
                                    const bson::BSONObj& data, const rq::SessionPtr& session) {
      postPushQuote2(seq, history, back, period, meta, data, session);
    });
    pushWholeQuoteSignal.connect(
        [this](int64_t seq, const bson::BSONObj& datas, const rq::SessionPtr& session) {
          postPushWholeQuote(seq, datas, session);
        });
    pushJobProgressSignal.connect(
        [weak, io](int64_t job, const bson::BSONObj& data, rq::SessionPtr) {
          boost::asio::dispatch(*io, [weak, job, data = data.getOwned()] {
            if (auto self = weak.lock()) self->onJobProgress(job, data);
          });
        });
    pushExternalRespSignal.connect([weak, io](int64_t job, const std::string& type,
                                              const bson::BSONObj& data, const bson::BSONObj& error,
                                              rq::SessionPtr) {
      boost::asio::dispatch(*io,
                            [weak, job, type, data = data.getOwned(), error = error.getOwned()] {
                              if (auto self = weak.lock())
                                self->onExternalResp(job, type, data, error);
                            });
    });
  });
  registerMethods();
  return 0;
}

void Tesora::stop() {
  if (stopped_.exchange(true)) return;
  work.reset();
  ioService->stop();
  // The last owner may be a handler on the job-progress thread itself: that thread then ends
  // once the handler returns, and keeps ioService alive until it has.
  if (threads.is_this_thread_in()) return;
  threads.join_all();
}

int Tesora::load_config(const std::string& path, const std::string& name) {
  utils::Configuration store(std::string(), 1);
  if (!store.load(utils::toNativePath(path))) return -92;
  const net::NetEngineConfig engine = net::readNetEngineConfig(store);
  // Section names were lower-cased as read; the name is not, so capitals never match.
  const auto found = engine.clients.find(name);
  if (found == engine.clients.end()) return -99;
  std::lock_guard<std::mutex> lock(configMutex_);
  clientConfig = found->second;
  return 0;
}

std::pair<int, std::string> Tesora::connect() {
  const net::NetClientConfig settings = config();
  boost::shared_ptr<net::RPCClient> client;
  try {
    client = net::RPCEngine::instance()->makeClient(std::string(), settings);
  } catch (const std::logic_error&) {
    // The engine was never started (no rpc_init): there is no network thread to connect on.
  }
  if (!client) return {-109, "create client failed"};

  {
    // Subscriptions belong to a connection: a new one of the script's own starts without them.
    std::lock_guard<std::mutex> lock(pushesMutex_);
    book_.reset();
    resync_.reset();
  }
  const boost::weak_ptr<Tesora> weak = weakSelf();
  auto next = boost::make_shared<AnnouncingConnector>(
      client, [weak](const rq::SessionPtr& session, const AnnouncingConnector::Ready& ready) {
        if (const auto self = weak.lock()) self->onSessionAdded(session, ready);
      });
  next->setHandler(boost::weak_ptr<rq::RPCSessionHandler>(shared_from_this()));
  replaceConnector(next);
  // The first session is announced below, with blocking calls; the client's reconnects, also
  // after a failed attempt here, announce theirs through the connector.
  next->claimNextSession();
  next->init();
  const auto announceUnclaimed = [&] {
    if (const rq::SessionPtr kept = next->endClaim()) announce(kept, Ready());
  };
  try {
    client->call("connect", bson::BSONObj(), 0);
  } catch (const bson::BSONObj& error) {
    announceUnclaimed();
    return {-124, "rpc connect failed, error:" + error.jsonString() + ", peer:" + settings.address};
  } catch (...) {
    utils::rethrowForcedUnwind();
    announceUnclaimed();
    return {-134, "rpc connect failed, error:<unknown>, peer:" + settings.address};
  }
  next->endClaim();

  try {
    syncCall(stub::authPid, *this, next->getSession(), static_cast<int>(::getpid()));
  } catch (const std::exception&) {
    // The announcement is a courtesy: a service that refuses it still answers what follows.
  }
  std::string app;
  std::string data;
  try {
    app = std::get<0>(syncCall(stub::getAppBinDir, *this, next->getSession()));
  } catch (const std::exception&) {
  }
  try {
    data = std::get<0>(syncCall(stub::getDataDir, *this, next->getSession()));
  } catch (const std::exception&) {
  }
  std::lock_guard<std::mutex> lock(configMutex_);
  appDir_ = std::move(app);
  dataDir_ = std::move(data);
  return {0, "success"};
}

struct Tesora::Resync {
  boost::weak_ptr<rq::RPCPeerSession> session;
  uint64_t generation = 0;
  Ready ready;
  // Under pushesMutex_.
  bool loggedIn = false;
  int unanswered = 0;
  bool readyCalled = false;
};

void Tesora::onSessionAdded(const rq::SessionPtr& session, const Ready& ready) {
  if (!ready) {
    // connect's own session: its ids are the script's, and connect announces it.
    std::lock_guard<std::mutex> lock(pushesMutex_);
    book_.beginSession(session, false);
    resync_.reset();
    return;
  }
  announce(session, ready);
}

void Tesora::announce(const rq::SessionPtr& session, Ready ready) {
  auto resync = boost::make_shared<Resync>();
  resync->session = session;
  resync->ready = std::move(ready);
  {
    std::lock_guard<std::mutex> lock(pushesMutex_);
    resync->generation = book_.beginSession(session, true);
    resync_ = resync;
  }
  const int timeout = requestTimeouts(requestTimeoutSecond()).stubSeconds;
  const boost::weak_ptr<Tesora> weak = weakSelf();
  try {
    // A login refused or timed out is ignored, as connect ignores it; the service then refuses
    // what follows as it would refuse it on the first connection.
    authPid(
        static_cast<int>(::getpid()),
        [weak, resync](bool, const bson::BSONObj&) {
          if (const auto self = weak.lock()) self->afterLogin(resync);
        },
        session, 0, timeout);
  } catch (const std::exception& e) {
    GKLOG_AT(utils::kLogWarn, this, "Tesora::announce", "authPid not sent: %1%", e.what());
    afterLogin(resync);
  }
}

void Tesora::afterLogin(const boost::shared_ptr<Resync>& resync) {
  const int timeout = requestTimeouts(requestTimeoutSecond()).stubSeconds;
  const boost::weak_ptr<Tesora> weak = weakSelf();
  // A directory the service does not give keeps the text it had.
  const auto keepIfAnswered = [weak](std::string Tesora::*field) {
    return [weak, field](const std::string& text, const bson::BSONObj& error) {
      if (error.objsize() > 5) return;
      if (const auto self = weak.lock()) {
        std::lock_guard<std::mutex> lock(self->configMutex_);
        (*self).*field = text;
      }
    };
  };
  // A session gone meanwhile fails these at once, and is never made current.
  const rq::SessionPtr session = resync->session.lock();
  try {
    getAppBinDir(keepIfAnswered(&Tesora::appDir_), session, 0, timeout);
    getDataDir(keepIfAnswered(&Tesora::dataDir_), session, 0, timeout);
  } catch (const std::exception& e) {
    GKLOG_AT(utils::kLogWarn, this, "Tesora::afterLogin", "directories not asked: %1%", e.what());
  }
  {
    std::lock_guard<std::mutex> lock(pushesMutex_);
    resync->loggedIn = true;
  }
  askForSubscriptions(resync);
}

void Tesora::askForSubscriptions(const boost::shared_ptr<Resync>& resync) {
  std::vector<std::pair<int64_t, SubscriptionRequest>> due;
  bool nowReady = false;
  {
    std::lock_guard<std::mutex> lock(pushesMutex_);
    if (!resync->loggedIn) return;
    due = book_.toAsk(resync->generation);
    for (std::size_t i = 0; i < due.size(); ++i) book_.hold(resync->generation);
    resync->unanswered += static_cast<int>(due.size());
    if (resync->unanswered == 0 && !resync->readyCalled) {
      resync->readyCalled = true;
      nowReady = true;
    }
  }
  const rq::SessionPtr session = resync->session.lock();
  const int timeout = requestTimeouts(requestTimeoutSecond()).stubSeconds;
  const boost::weak_ptr<Tesora> weak = weakSelf();
  for (auto& [id, request] : due) {
    const uint64_t generation = resync->generation;
    auto answer = [weak, resync, generation, id = id, text = request.text()](
                      int64_t sessionId, const utils::GKError& refusal,
                      const bson::BSONObj& error) {
      const auto self = weak.lock();
      if (!self) return;
      std::optional<int64_t> made;
      if (error.objsize() > 5) {
        GKLOG_AT(utils::kLogWarn, self.get(), "Tesora::askForSubscriptions",
                 "subscription %1% not made again (%2%): %3%", id, text, error.jsonString());
      } else if (refusal.getErrorId() != 0) {
        GKLOG_AT(utils::kLogWarn, self.get(), "Tesora::askForSubscriptions",
                 "subscription %1% refused by the new session (%2%): %3% %4%", id, text,
                 refusal.getErrorId(), refusal.getErrorMsg());
      } else {
        made = sessionId;
      }
      {
        std::lock_guard<std::mutex> lock(self->pushesMutex_);
        self->book_.answered(generation, id, made);
        --resync->unanswered;
      }
      self->releaseHold(generation);
      self->askForSubscriptions(resync);
    };
    try {
      if (request.kind == SubscriptionRequest::Kind::Quote) {
        subscribeQuote(request.meta, request.region, request.count, answer, session, 0, timeout);
      } else {
        subscribeWholeQuote(request.codes, answer, session, 0, timeout);
      }
    } catch (const std::exception& e) {
      bson::BSONObjBuilder notSent;
      notSent.append("error", std::string("not sent: ") + e.what());
      answer(0, utils::GKError(), notSent.obj());
    }
  }
  if (nowReady) {
    // The login's hold: what the session pushed meanwhile goes on, routed.
    releaseHold(resync->generation);
    if (resync->ready) resync->ready();
  }
}

void Tesora::releaseHold(uint64_t generation) {
  bool handOver = false;
  {
    std::lock_guard<std::mutex> lock(pushesMutex_);
    std::vector<QuotePush> released = book_.release(generation);
    if (released.empty()) return;
    pushes_.insert(pushes_.end(), std::make_move_iterator(released.begin()),
                   std::make_move_iterator(released.end()));
    handOver = !pushesPosted_;
    pushesPosted_ = true;
  }
  if (handOver) handOverPushes();
}

int64_t Tesora::subscribe(const SubscriptionRequest& request,
                          boost::shared_ptr<const QuoteSink> sink) {
  const rq::SessionPtr current = session();
  // On a session set up after a reconnect, pushes wait until the answer is in the book: the one
  // that routes the new subscription's pushes may follow its reply at once.
  uint64_t held = 0;
  {
    std::lock_guard<std::mutex> lock(pushesMutex_);
    held = book_.routedGeneration(current);
    if (held != 0 && !book_.hold(held)) held = 0;
  }
  struct Release {
    Tesora& client;
    uint64_t generation;
    ~Release() {
      if (generation != 0) client.releaseHold(generation);
    }
  } release{*this, held};
  const auto reply = request.kind == SubscriptionRequest::Kind::Quote
                         ? syncCall(stub::subscribeQuote, *this, current, request.meta,
                                    request.region, request.count)
                         : syncCall(stub::subscribeWholeQuote, *this, current, request.codes);
  const utils::GKError& refusal = std::get<1>(reply);
  if (refusal.getErrorId() != 0) throw std::runtime_error(refusal.getErrorMsg());
  SubscriptionBook::Added added{};
  boost::shared_ptr<Resync> latest;
  {
    std::lock_guard<std::mutex> lock(pushesMutex_);
    added = book_.add(current, std::get<0>(reply), request);
    // Made on a connection lost meanwhile: the one that replaced it is asked for it too.
    if (added.unanswered) latest = resync_;
  }
  // Without a receiver nothing is stored, unless the id is one a routed session chose: an
  // earlier receiver under it belongs to another subscription.
  if (sink || added.routed) setSubscription(added.id, std::move(sink));
  if (latest) askForSubscriptions(latest);
  return added.id;
}

void Tesora::unsubscribe(int64_t id) {
  const rq::SessionPtr current = session();
  std::optional<int64_t> target;
  {
    std::lock_guard<std::mutex> lock(pushesMutex_);
    target = book_.unsubscribeTarget(current, id);
  }
  if (!target) return;
  syncCall(stub::unsubscribeQuote, *this, current, *target);
  std::lock_guard<std::mutex> lock(pushesMutex_);
  book_.remove(id);
}

std::vector<int> Tesora::allSubscriptions() {
  const rq::SessionPtr current = session();
  std::vector<int> ids = std::get<0>(syncCall(stub::getAllSubscribeQuote, *this, current));
  std::lock_guard<std::mutex> lock(pushesMutex_);
  for (int& id : ids) id = static_cast<int>(book_.scriptId(current, id));
  return ids;
}

bool Tesora::is_connected() const {
  const ConnectorPtr current = getConnector();
  const boost::shared_ptr<net::RPCClient> client = current ? current->client() : nullptr;
  return client && client->isConnected();
}

int Tesora::shutdown() {
  replaceConnector(nullptr);
  return 0;
}

void Tesora::set_config_addr(const std::string& address) {
  std::lock_guard<std::mutex> lock(configMutex_);
  clientConfig.address = address;
}

std::string Tesora::get_config_addr() const {
  std::lock_guard<std::mutex> lock(configMutex_);
  return clientConfig.address;
}

std::string Tesora::get_peer_addr() const {
  const ConnectorPtr current = getConnector();
  const boost::shared_ptr<net::RPCClient> client = current ? current->client() : nullptr;
  const boost::shared_ptr<net::RPCConnection> connection =
      client ? client->getConnection() : nullptr;
  return connection ? connection->getRemoteAddress() : std::string();
}

std::string Tesora::get_data_dir() const {
  std::lock_guard<std::mutex> lock(configMutex_);
  return dataDir_;
}

std::string Tesora::appDir() const {
  std::lock_guard<std::mutex> lock(configMutex_);
  return appDir_;
}

int Tesora::requestTimeoutSecond() const {
  std::lock_guard<std::mutex> lock(configMutex_);
  return clientConfig.requestTimeoutSecond;
}

net::NetClientConfig Tesora::config() const {
  std::lock_guard<std::mutex> lock(configMutex_);
  return clientConfig;
}

void Tesora::setClock(Clock clock) {
  std::lock_guard<std::mutex> lock(configMutex_);
  clock_ = std::move(clock);
}

int64_t Tesora::get_market_last_trade_date(const std::string& market) {
  return std::get<0>(syncCall(stub::getMarketLastTradeDate, *this, session(), market));
}

boost::shared_ptr<MarketInfo> Tesora::getMarketInfo(const std::string& market, bool force) {
  boost::unique_lock<boost::shared_mutex> lock(marketInfoMutex);
  boost::shared_ptr<MarketInfo>& entry = marketInfos[market];
  Clock clock;
  {
    std::lock_guard<std::mutex> configLock(configMutex_);
    clock = clock_;
  }
  const int64_t now = static_cast<int64_t>(clock() * 1000);
  if (!force && entry) {
    if (now - entry->updateTimeMs < kMarketInfoFreshMs) return entry;
    if (!entry->tradingDays.empty() &&
        get_market_last_trade_date(market) == entry->tradingDays.back()) {
      entry->updateTimeMs = now;
      return entry;
    }
  }
  // Published only once both lists are in: a half-filled entry could be confirmed later and
  // serve an empty session map for the rest of the day.
  auto fresh = boost::make_shared<MarketInfo>();
  fresh->tradingDays = std::get<0>(syncCall(stub::getTradingDatesByMarket, *this, session(), market,
                                            kOpenStartMs, kOpenEndMs, kNoCountLimit));
  fresh->openTimes = std::get<0>(syncCall(stub::getOpenTimeList, *this, session(), market));
  fresh->updateTimeMs = now;
  entry = fresh;
  return fresh;
}

void Tesora::postToJobThread(boost::function<void()> task) {
  boost::asio::post(*ioService, std::move(task));
}

void Tesora::postPushQuote(int64_t seq, int historyArrived, int dataBackType, int64_t period,
                           int metaId, const bson::BSONObj& quoteData,
                           const rq::SessionPtr& session) {
  queuePush({QuotePush::Kind::Quote, seq, historyArrived, dataBackType, period, metaId, quoteData},
            session);
}

void Tesora::postPushQuote2(int64_t seq, int historyArrived, int dataBackType, int64_t period,
                            int metaId, const bson::BSONObj& quoteData,
                            const rq::SessionPtr& session) {
  queuePush({QuotePush::Kind::Quote2, seq, historyArrived, dataBackType, period, metaId, quoteData},
            session);
}

void Tesora::postPushWholeQuote(int64_t seq, const bson::BSONObj& datas,
                                const rq::SessionPtr& session) {
  queuePush({QuotePush::Kind::WholeQuote, seq, 0, 0, 0, 0, datas}, session);
}

void Tesora::queuePush(QuotePush push, const rq::SessionPtr& session) {
  if (!strand) return;
  // A view into receive buffers, which the next block reuses, is copied; a received push's
  // data already shares the block it was copied into on receipt.
  if (!push.data.isOwned()) push.data = push.data.getOwned();
  const net::NetStrand* network = nullptr;
  if (session && session->connection()) network = session->connection()->networkStrand().get();
  {
    std::lock_guard<std::mutex> lock(pushesMutex_);
    if (book_.admit(push, session) != SubscriptionBook::Admit::kPass) return;
    pushes_.push_back(std::move(push));
    if (pushesPosted_) return;
    pushesPosted_ = true;
  }
  if (network && network->running_in_this_thread()) {
    // Runs once the handler of the block being read has returned: every push it holds is queued.
    boost::asio::post(*network, [weak = weakSelf()] {
      if (auto self = weak.lock()) self->handOverPushes();
    });
  } else {
    handOverPushes();
  }
}

void Tesora::handOverPushes() {
  std::lock_guard<std::mutex> lock(pushesMutex_);
  pushesPosted_ = false;
  if (pushes_.empty()) return;
  // Posted under the lock, so batches from two network threads keep the order of their pushes.
  boost::asio::post(*strand,
                    [weak = weakSelf(), batch = std::move(pushes_)] { deliverBatch(weak, batch); });
  pushes_.clear();
}

boost::shared_ptr<const QuoteSink> Tesora::setSubscription(
    int64_t seq, boost::shared_ptr<const QuoteSink> sink) {
  boost::unique_lock<boost::shared_mutex> lock(subscriptionMutex);
  std::swap(subscriptions[seq], sink);
  subscriptionsVersion_.fetch_add(1, std::memory_order_release);
  return sink;
}

const QuoteSink* Tesora::lookUpSink(int64_t seq, SinkCache& cache) {
  if (cache.filled && cache.seq == seq &&
      cache.version == subscriptionsVersion_.load(std::memory_order_acquire)) {
    return cache.sink.get();
  }
  boost::shared_ptr<const QuoteSink> sink;
  uint64_t version = 0;
  {
    boost::shared_lock<boost::shared_mutex> lock(subscriptionMutex);
    // Writers count under the exclusive lock: this is the version of what is found here.
    version = subscriptionsVersion_.load(std::memory_order_relaxed);
    const auto found = subscriptions.find(seq);
    if (found != subscriptions.end()) sink = found->second;
  }
  // The replaced receiver, possibly the last reference to a callable, goes outside the lock.
  std::swap(cache.sink, sink);
  cache.filled = true;
  cache.seq = seq;
  cache.version = version;
  return cache.sink.get();
}

void Tesora::deliverOne(const QuotePush& push, SinkCache& cache) {
  // Stopping the io service ends its run between handlers only: the strand runs a batch of
  // queued pushes as one, and the ones after a stop must still be dropped.
  if (stopped_.load() || dropsUnread(push)) return;
  const QuoteSink* sink = lookUpSink(push.seq, cache);
  if (sink == nullptr || !*sink) return;
  guarded(this, "Tesora::deliver", [&] { (*sink)(push); });
}

void Tesora::deliverBatch(const boost::weak_ptr<Tesora>& weak,
                          const std::vector<QuotePush>& batch) {
  // A run takes the gate (the interpreter lock, for a Python owner) once for several pushes; a
  // few at a time, so a receiver that never gives that lock up itself keeps other threads
  // waiting for no more than a run.
  constexpr std::size_t kPushesPerRun = 32;
  boost::function<void(const boost::function<void()>&)> gate;
  {
    const auto self = weak.lock();
    if (!self) return;
    // A copy: the client may be released, and destroyed on this thread, in the middle of a run.
    gate = self->quotePushGate;
  }
  SinkCache cache;
  for (std::size_t next = 0; next < batch.size();) {
    const std::size_t end = std::min(batch.size(), next + kPushesPerRun);
    // As when each went alone, pushes that are dropped unread take no lock.
    if (std::all_of(batch.begin() + next, batch.begin() + end, dropsUnread)) {
      next = end;
      continue;
    }
    bool released = false;
    const auto run = [&] {
      for (std::size_t i = next; i < end; ++i) {
        // Held per push, as when each went alone: a client released meanwhile gets no more.
        const auto self = weak.lock();
        if (!self) {
          released = true;
          return;
        }
        self->deliverOne(batch[i], cache);
      }
    };
    if (gate) {
      // By reference: the gate's function then holds a pointer, not a copy made on the heap.
      gate(boost::ref(run));
    } else {
      run();
    }
    if (released) return;
    next = end;
  }
}

void Tesora::deliver(const QuotePush& push) {
  // Dropped before the gate: such a push takes no lock at all.
  if (dropsUnread(push)) return;
  SinkCache cache;
  const auto one = [&] { deliverOne(push, cache); };
  if (quotePushGate) {
    quotePushGate(boost::ref(one));
  } else {
    one();
  }
}

void Tesora::onPushQuote(int64_t seq, int historyArrived, int dataBackType, int64_t period,
                         int metaId, const bson::BSONObj& quoteData) {
  deliver({QuotePush::Kind::Quote, seq, historyArrived, dataBackType, period, metaId, quoteData});
}

void Tesora::onPushQuote2(int64_t seq, int historyArrived, int dataBackType, int64_t period,
                          int metaId, const bson::BSONObj& quoteData) {
  deliver({QuotePush::Kind::Quote2, seq, historyArrived, dataBackType, period, metaId, quoteData});
}

void Tesora::onPushWholeQuote(int64_t seq, const bson::BSONObj& datas) {
  deliver({QuotePush::Kind::WholeQuote, seq, 0, 0, 0, 0, datas});
}

namespace {

// Looks id up, calls its receiver outside the lock, and erases the entry when the receiver
// says so (or fails), unless it was replaced meanwhile. The local copy, possibly the last
// reference, goes on this thread after the lock is released.
template <typename Entry, typename Call>
void callRegistered(const void* self, const char* where, boost::shared_mutex& mutex,
                    std::map<int64_t, boost::shared_ptr<Entry>>& registry, int64_t id, Call call) {
  boost::shared_ptr<Entry> entry;
  {
    boost::shared_lock<boost::shared_mutex> lock(mutex);
    const auto found = registry.find(id);
    if (found == registry.end()) return;
    entry = found->second;
  }
  if (!entry || !entry->function) return;
  bool finished = true;
  guarded(self, where, [&] { finished = call(*entry); });
  if (!finished) return;
  boost::unique_lock<boost::shared_mutex> lock(mutex);
  const auto found = registry.find(id);
  if (found != registry.end() && found->second == entry) registry.erase(found);
}

}  // namespace

void Tesora::onJobProgress(int64_t jobID, const bson::BSONObj& data) {
  callRegistered(this, "Tesora::onJobProgress", jobMutex, jobProgress, jobID,
                 [&](const DorcAsyncJob& job) { return job.function(data); });
}

void Tesora::onExternalResp(int64_t jobID, const std::string& type, const bson::BSONObj& data,
                            const bson::BSONObj& error) {
  callRegistered(this, "Tesora::onExternalResp", jobMutex, externalResps, jobID,
                 [&](const DorcAsync3& resp) { return resp.function(type, data, error); });
}

}  // namespace se
