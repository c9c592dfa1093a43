#include "client/tesora_client.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/ref.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bson/bsonobjbuilder.h"
#include "client/announcing_connector.h"
#include "client/async_caller.h"
#include "client/request_data.h"
#include "net/rpc_client.h"
#include "net/rpc_connection.h"
#include "net/rpc_engine.h"
#include "quote_service/rpc_peer_session.h"
#include "utils/address.h"
#include "utils/configuration.h"
#include "utils/forced_unwind.h"
#include "utils/gklog.h"
#include "utils/system_error.h"
#include "utils/text_codec.h"
#include "utils/thread_end.h"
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

// The network can only say that it made no connection (10109); when the address gives no
// port, that is why, and the reason says so and what the key takes. Other errors stand.
bson::BSONObj explainedConnectError(const bson::BSONObj& error, const std::string& address) {
  std::string host;
  uint16_t port = 0;
  utils::splitHostPort(address, host, port);
  if (port != 0 || error.getField("error id").numberInt() !=
                       static_cast<int>(utils::SystemError::kNoConnection)) {
    return error;
  }
  const std::string needs = "the section given to load_config needs address=host:port";
  const std::string reason =
      address.empty() ? "no address: " + needs
                      : "address \"" + address + "\" has no port from 1 to 65535: " + needs;
  bson::BSONObjBuilder explained;
  for (const bson::BSONElement& e : error) {
    if (e.fieldNameView() == "error") {
      explained.append("error", reason);
    } else {
      explained.append(e);
    }
  }
  return explained.obj();
}

}  // namespace

boost::shared_ptr<Tesora> Tesora::create() {
  // The constructor is private; make_shared cannot reach it.
  return boost::shared_ptr<Tesora>(new Tesora());
}

struct Tesora::ThreadLife {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;  // under mutex
  // Under mutex: when stops no longer wait for the thread, set by the first that waits.
  std::optional<std::chrono::steady_clock::time_point> stopDeadline;

  void add(int threads) {
    std::lock_guard<std::mutex> lock(mutex);
    running += threads;
    changed.notify_all();
  }
};

namespace {

// Set by the job-progress thread itself, to its client's ThreadLife, which the thread holds: the
// address is no other client's while the thread runs.
thread_local const void* jobThreadLife = nullptr;

}  // namespace

Tesora::Tesora()
    : ioService(boost::make_shared<boost::asio::io_context>()),
      threadLife_(boost::make_shared<ThreadLife>()),
      clock_(&utils::nowSecondsMs) {}

Tesora::~Tesora() {
  join();
  // Still running only when this is its own thread, which ends once the handler returns.
  if (jobThread_.joinable()) jobThread_.detach();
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
    const boost::shared_ptr<ThreadLife> life = threadLife_;
    const std::string name = "job_progress_0";
    // Counted before it runs, so that a stop never finds it ended before it began.
    life->add(1);
    try {
      jobThread_ = std::thread([io, life] {
        // Told once the thread is done with everything, its receivers' thread-local state
        // included (a kept Python thread state, given back under the interpreter lock): a
        // thread counted ended never waits for that lock, so whoever joins it may hold it. Told
        // also when the thread is ended under a receiver (a forced unwind).
        utils::atThreadEnd([life] { life->add(-1); });
        jobThreadLife = life.get();
        io->run();
      });
    } catch (const std::system_error& e) {
      // Out of threads: nothing was started, and call_once lets the next init try again.
      life->add(-1);
      throw std::runtime_error("init: cannot make the client's job-progress thread (" +
                               e.code().message() +
                               "): nothing was started; call init again once the process can "
                               "make threads");
    } catch (...) {
      life->add(-1);
      throw;
    }
    // Named here, so the name is there once init returns.
    utils::setThreadName(jobThread_.native_handle(), name.c_str());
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
  if (!stopped_.exchange(true)) {
    work.reset();
    ioService->stop();
  }
  // The last owner may be a handler on the job-progress thread itself: that thread then ends
  // once the handler returns, and keeps ioService alive until it has.
  if (isOwnThread()) return;
  // A receiver that does not return must not hold the caller (or the exit) for good.
  endThreads(true);
}

void Tesora::join() {
  stop();
  if (!isOwnThread()) endThreads(false);
}

void Tesora::endThreads(bool bounded) {
  std::unique_lock<std::mutex> lock(threadLife_->mutex);
  const auto ended = [this] { return threadLife_->running == 0; };
  if (!bounded) {
    threadLife_->changed.wait(lock, ended);
  } else {
    // One bound for every stop: an owner's stop followed by another (an object ended after the
    // exit's stop, or finished on a thread of its own) waits no longer in all.
    if (!threadLife_->stopDeadline) {
      threadLife_->stopDeadline = std::chrono::steady_clock::now() + kStopWait;
    }
    if (!threadLife_->changed.wait_until(lock, *threadLife_->stopDeadline, ended)) return;
  }
  // Under the lock: two callers never join the same thread at once.
  if (jobThread_.joinable()) jobThread_.join();
}

bool Tesora::threadsEnded() const {
  std::lock_guard<std::mutex> lock(threadLife_->mutex);
  return threadLife_->running == 0;
}

bool Tesora::isOwnThread() const { return jobThreadLife == threadLife_.get(); }

int Tesora::load_config(const std::string& path, const std::string& name) {
  utils::Configuration store(std::string(), 1);
  if (!store.load(utils::toNativePath(path))) return -92;
  const net::NetEngineConfig engine = net::readNetEngineConfig(store);
  // Section names were lower-cased as read; the name is not, so capitals never match.
  const auto found = engine.clients.find(name);
  if (found == engine.clients.end()) return -99;
  // A value no request could live with refuses the whole section, so a script that goes on
  // regardless keeps the settings it had.
  const std::vector<std::string> unusable = net::unusableClientSettings(found->second);
  for (const std::string& what : unusable) {
    printLine("load_config: section " + name + " not taken: " + what);
  }
  if (!unusable.empty()) return -93;
  std::lock_guard<std::mutex> lock(configMutex_);
  clientConfig = found->second;
  return 0;
}

struct Tesora::Setup {
  enum class Step { kLogin, kDirectories, kSubscriptions, kReady };
  boost::weak_ptr<rq::RPCPeerSession> session;
  // The book's, for a session it routes and holds the pushes of; 0 for connect's own.
  uint64_t generation = 0;
  Ready ready;
  // Under pushesMutex_.
  Step step = Step::kLogin;
  int unanswered = 0;  // subscriptions asked and not answered yet

  // Moves on to ready once the subscription step has nothing left unanswered; true then.
  bool endSubscriptionStep() {
    if (step != Step::kSubscriptions || unanswered != 0) return false;
    step = Step::kReady;
    return true;
  }
};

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
    setup_.reset();
  }
  const boost::weak_ptr<Tesora> weak = weakSelf();
  auto next = boost::make_shared<AnnouncingConnector>(
      client, [weak](const rq::SessionPtr& session, const AnnouncingConnector::Ready& ready) {
        if (const auto self = weak.lock()) self->onSessionAdded(session, ready);
      });
  next->setHandler(boost::weak_ptr<rq::RPCSessionHandler>(shared_from_this()));
  replaceConnector(next);
  // The first session is set up below, while connect waits; the client's reconnects, also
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
    return {-124, "rpc connect failed, error:" +
                      explainedConnectError(error, settings.address).jsonString() +
                      ", peer:" + settings.address};
  } catch (...) {
    utils::rethrowForcedUnwind();
    announceUnclaimed();
    return {-134, "rpc connect failed, error:<unknown>, peer:" + settings.address};
  }
  next->endClaim();

  {
    // A new connection's directories are its own: one it does not give is empty.
    std::lock_guard<std::mutex> lock(configMutex_);
    appDir_.clear();
    dataDir_.clear();
  }
  // Its session is current already and carries no subscription: only the requests of the set-up
  // go out, one after the other, each waited for up to the request time-out.
  using Done = AsyncCaller2<boost::function<void(const bson::BSONObj&)>>;
  const auto done = boost::make_shared<Done>();
  auto setup = boost::make_shared<Setup>();
  setup->session = next->getSession();
  setup->ready = [done] { done->setResult(bson::BSONObj()); };
  logIn(setup);
  done->wait(requestTimeouts(requestTimeoutSecond()).connectWaitMs);
  return {0, "success"};
}

namespace {

// Sends one request of a session's set-up. The set-up goes on from the request's answer, which
// also tells a request that could not go out (its session gone, its send failed); only one
// that could not even be made throws, and nothing answers it: the set-up goes on at once.
template <typename Send, typename Next>
void sendOrGoOn(const void* self, const char* what, Send send, Next next) {
  try {
    send();
  } catch (const std::exception& e) {
    GKLOG_AT(utils::kLogWarn, self, "Tesora::setUp", "%1% not sent: %2%", what, e.what());
    next();
  }
}

}  // namespace

void Tesora::onSessionAdded(const rq::SessionPtr& session, const Ready& ready) {
  if (!ready) {
    // connect's own session: its ids are the script's, and connect sets it up.
    std::lock_guard<std::mutex> lock(pushesMutex_);
    book_.beginSession(session, false);
    setup_.reset();
    return;
  }
  announce(session, ready);
}

void Tesora::announce(const rq::SessionPtr& session, Ready ready) {
  auto setup = boost::make_shared<Setup>();
  setup->session = session;
  setup->ready = std::move(ready);
  {
    std::lock_guard<std::mutex> lock(pushesMutex_);
    setup->generation = book_.beginSession(session, true);
    setup_ = setup;
  }
  logIn(setup);
}

void Tesora::logIn(const SetupPtr& setup) {
  const boost::weak_ptr<Tesora> weak = weakSelf();
  const auto next = [weak, setup] {
    if (const auto self = weak.lock()) self->askDirectory(setup, 0);
  };
  // A login refused or timed out is ignored; the service then refuses what follows as it would
  // refuse it on the first connection.
  sendOrGoOn(
      this, "authPid",
      [&] {
        authPid(
            static_cast<int>(::getpid()), [next](bool, const bson::BSONObj&) { next(); },
            setup->session.lock(), 0, requestTimeouts(requestTimeoutSecond()).stubSeconds);
      },
      next);
}

void Tesora::askDirectory(const SetupPtr& setup, std::size_t which) {
  // Asked in this order, each once the one before is answered.
  static constexpr struct {
    const char* method;
    decltype(stub::getAppBinDir) ask;
    std::string Tesora::*field;
  } kDirectories[] = {{"getAppBinDir", stub::getAppBinDir, &Tesora::appDir_},
                      {"getDataDir", stub::getDataDir, &Tesora::dataDir_}};
  const auto& directory = kDirectories[which];
  {
    std::lock_guard<std::mutex> lock(pushesMutex_);
    setup->step = Setup::Step::kDirectories;
  }
  const boost::weak_ptr<Tesora> weak = weakSelf();
  const auto next = [weak, setup, which] {
    const auto self = weak.lock();
    if (!self) return;
    if (which + 1 < std::size(kDirectories)) {
      self->askDirectory(setup, which + 1);
    } else {
      self->askSubscriptions(setup);
    }
  };
  // A directory the service does not give keeps the text it had.
  const auto answer = [weak, next, field = directory.field](const std::string& text,
                                                            const bson::BSONObj& error) {
    if (const auto self = weak.lock(); self && error.objsize() <= 5) {
      std::lock_guard<std::mutex> lock(self->configMutex_);
      (*self).*field = text;
    }
    next();
  };
  sendOrGoOn(
      this, directory.method,
      [&] {
        (this->*directory.ask)(answer, setup->session.lock(), 0,
                               requestTimeouts(requestTimeoutSecond()).stubSeconds);
      },
      next);
}

void Tesora::askSubscriptions(const SetupPtr& setup) {
  {
    std::lock_guard<std::mutex> lock(pushesMutex_);
    setup->step = Setup::Step::kSubscriptions;
  }
  sendDueSubscriptions(setup);
}

void Tesora::sendDueSubscriptions(const SetupPtr& setup) {
  std::vector<std::pair<int64_t, SubscriptionRequest>> due;
  bool allAnswered = false;
  {
    std::lock_guard<std::mutex> lock(pushesMutex_);
    // Before its subscription step the session is asked for these with the others.
    if (setup->step < Setup::Step::kSubscriptions) return;
    due = book_.toAsk(setup->generation);
    for (std::size_t i = 0; i < due.size(); ++i) book_.hold(setup->generation);
    setup->unanswered += static_cast<int>(due.size());
    allAnswered = setup->endSubscriptionStep();
  }
  if (allAnswered) makeReady(setup);
  const rq::SessionPtr session = setup->session.lock();
  const int timeout = requestTimeouts(requestTimeoutSecond()).stubSeconds;
  const boost::weak_ptr<Tesora> weak = weakSelf();
  for (auto& [id, request] : due) {
    auto answer = [weak, setup, id = id, text = request.text()](int64_t sessionId,
                                                                const utils::GKError& refusal,
                                                                const bson::BSONObj& error) {
      if (const auto self = weak.lock()) {
        self->subscriptionAnswered(setup, id, text, sessionId, refusal, error);
      }
    };
    try {
      if (request.kind == SubscriptionRequest::Kind::Quote) {
        subscribeQuote(request.meta, request.region, request.count, answer, session, 0, timeout);
      } else {
        subscribeWholeQuote(request.codes, answer, session, 0, timeout);
      }
    } catch (const std::exception& e) {
      // Never made, so never answered: a request that was made is answered, failed or not.
      bson::BSONObjBuilder notSent;
      notSent.append("error", std::string("not sent: ") + e.what());
      answer(0, utils::GKError(), notSent.obj());
    }
  }
}

void Tesora::subscriptionAnswered(const SetupPtr& setup, int64_t id, const std::string& text,
                                  int64_t sessionId, const utils::GKError& refusal,
                                  const bson::BSONObj& error) {
  std::optional<int64_t> made;
  if (error.objsize() > 5) {
    GKLOG_AT(utils::kLogWarn, this, "Tesora::subscriptionAnswered",
             "subscription %1% not made again (%2%): %3%", id, text, error.jsonString());
  } else if (refusal.getErrorId() != 0) {
    GKLOG_AT(utils::kLogWarn, this, "Tesora::subscriptionAnswered",
             "subscription %1% refused by the new session (%2%): %3% %4%", id, text,
             refusal.getErrorId(), refusal.getErrorMsg());
  } else {
    made = sessionId;
  }
  SubscriptionBook::Answered answered;
  bool allAnswered = false;
  {
    std::lock_guard<std::mutex> lock(pushesMutex_);
    answered = book_.answered(setup->generation, id, made);
    --setup->unanswered;
    allAnswered = setup->endSubscriptionStep();
  }
  if (answered.repeatOf) {
    GKLOG_AT(utils::kLogWarn, this, "Tesora::subscriptionAnswered",
             "subscription %1% refused: the new session gave it id %2%, which it gave "
             "subscription %3% (%4%)",
             id, sessionId, *answered.repeatOf, text);
  }
  if (answered.ended) endOnService(setup->session.lock(), sessionId);
  releaseHold(setup->generation);
  if (allAnswered) makeReady(setup);
}

void Tesora::makeReady(const SetupPtr& setup) {
  // The login's hold: what the session pushed meanwhile goes on, routed.
  releaseHold(setup->generation);
  if (setup->ready) setup->ready();
}

void Tesora::endOnService(const rq::SessionPtr& session, int64_t sessionId) {
  try {
    unsubscribeQuote(
        sessionId, [](const bson::BSONObj&) {}, session, 0,
        requestTimeouts(requestTimeoutSecond()).stubSeconds);
  } catch (const std::exception& e) {
    GKLOG_AT(utils::kLogWarn, this, "Tesora::endOnService", "unsubscribeQuote %1% not sent: %2%",
             sessionId, e.what());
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
  SetupPtr latest;
  {
    std::lock_guard<std::mutex> lock(pushesMutex_);
    added = book_.add(current, std::get<0>(reply), request);
    // Made on a connection lost meanwhile: the one that replaced it is asked for it too.
    if (added.unanswered) latest = setup_;
  }
  if (added.repeatOf) {
    // Kept as it is on the service: ending it there by that id would end the other one.
    const std::string reason = "the service gave subscription id " +
                               std::to_string(std::get<0>(reply)) + " again, given to " +
                               std::to_string(*added.repeatOf) + " already";
    GKLOG_AT(utils::kLogWarn, this, "Tesora::subscribe", "subscription refused (%1%): %2%",
             request.text(), reason);
    throw std::runtime_error(reason);
  }
  // Without a receiver nothing is stored, unless the id is one a routed session chose: an
  // earlier receiver under it belongs to another subscription.
  if (sink || added.routed) setSubscription(added.id, std::move(sink));
  if (latest) sendDueSubscriptions(latest);
  return added.id;
}

void Tesora::unsubscribe(int64_t id) {
  const rq::SessionPtr current = session();
  if (current) {
    std::optional<int64_t> target;
    {
      std::lock_guard<std::mutex> lock(pushesMutex_);
      target = book_.unsubscribeTarget(current, id);
    }
    if (!target) return;
    try {
      syncCall(stub::unsubscribeQuote, *this, current, *target);
    } catch (const std::runtime_error&) {
      // A connection fails its requests once it is closing, and never reopens.
      const bool lost = !current->connection() || current->connection()->isClosing();
      if (lost && endWithoutSession(id)) return;
      throw;
    }
    std::lock_guard<std::mutex> lock(pushesMutex_);
    book_.remove(id);
    return;
  }
  // An id the script does not hold is the service's to judge, and there is none.
  if (!endWithoutSession(id)) syncCall(stub::unsubscribeQuote, *this, current, id);
}

bool Tesora::endWithoutSession(int64_t id) {
  SubscriptionBook::Ended ended;
  {
    std::lock_guard<std::mutex> lock(pushesMutex_);
    ended = book_.endWithoutSession(id);
  }
  if (ended.session) endOnService(ended.session, ended.sessionId);
  return ended.held;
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
