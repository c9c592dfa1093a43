#pragma once

// The market-data client: set up, configured and connected by its owner, it sends every
// market-data request of the quote service as a blocking call and hands the service's pushes to
// its own job-progress thread. It is a quote Handler, so the request stubs and push signals are
// its own members; every request the peer sends it is refused by the Handler's defaults.
//
// Made only by create(), or a derived class's own, into a shared pointer: connect needs the weak
// self pointer of a shared owner. Pushes reach their receivers through type-erased callables
// stored in the registries below, always called on the job-progress thread with no lock of ours
// held. A receiver that needs the Python interpreter lock takes it itself; whoever joins or
// destroys the client must not hold that lock, since the join waits for a receiver that may be
// waiting for it. A stop waits for a receiver only within kStopWait.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bson/bsonobj.h"
#include "client/market_info.h"
#include "client/quote_push.h"
#include "client/subscription_book.h"
#include "net/rpc_config.h"
#include "quote_service/connector.h"
#include "quote_service/handler.h"
#include "utils/gk_error.h"

namespace se {

// A job's progress receiver: true when the job is finished and the entry may go.
struct DorcAsyncJob {
  boost::function<bool(const bson::BSONObj& data)> function;
};

// An external-response receiver: (type, data, error); true when the entry may go.
struct DorcAsync3 {
  boost::function<bool(const std::string& type, const bson::BSONObj& data,
                       const bson::BSONObj& error)>
      function;
};

class Tesora : public verarovur::rpc_Quorle::Handler {
 public:
  using ConnectorPtr = boost::shared_ptr<verarovur::rpc_Quorle::Connector>;
  using Clock = boost::function<double()>;  // seconds since 1970, millisecond resolution

  static boost::shared_ptr<Tesora> create();
  // Stops and joins the job-progress thread (see join) and closes the connector. On that thread
  // (a receiver let go of the last owner) the thread is left to end once the receiver returns.
  ~Tesora() override;

  // Replaces the connector (closing the old one); the first call also starts the job-progress
  // thread and connects the push slots. Always 0; throws, having started nothing (the next call
  // tries again), when the thread cannot be made.
  int init();
  // 0, -92 when the store refuses the file (over its cap, failed read), -99 when the file has
  // no client section of exactly that name, -93 when a value of the section is out of its range
  // (a line on stdout names each); the configuration is kept on failure.
  int load_config(const std::string& path, const std::string& name);
  // (0, "success"), (-109, "create client failed"), (-124, ...), (-134, ...).
  std::pair<int, std::string> connect();
  bool is_connected() const;
  int shutdown();
  void set_config_addr(const std::string& address);
  std::string get_config_addr() const;
  std::string get_peer_addr() const;
  std::string get_data_dir() const;
  std::string appDir() const;
  // Throws std::runtime_error with the error's JSON on failure.
  int64_t get_market_last_trade_date(const std::string& market);

  // The market's calendar and sessions, from the cache or fetched; throws as the requests do.
  boost::shared_ptr<MarketInfo> getMarketInfo(const std::string& market, bool force);

  // Drops the work guard, stops the I/O service and joins the job-progress thread once it has
  // ended, waiting for that until kStopWait after the first stop that waited: a receiver that
  // has not returned by then keeps the thread, which ends once it returns and is joined by the
  // next stop, join or the destructor (a later stop waits no more). On that thread itself it
  // waits for nothing. Queued pushes are dropped. Init does not restart the thread.
  void stop();
  static constexpr std::chrono::milliseconds kStopWait{500};
  // Stops, then waits without bound for the job-progress thread to end and joins it; on that
  // thread it only stops.
  void join();
  // The job-progress thread does not run (never started, or ended): once true, the thread is
  // done with everything, its receivers' thread-local state included, and a join waits for
  // nothing more.
  bool threadsEnded() const;
  // True on the job-progress thread: there the client can be stopped but not joined.
  bool isOwnThread() const;

  // Queues task to the job-progress thread, behind the pushes already queued; a task still queued
  // when the client stops is destroyed unrun.
  void postToJobThread(boost::function<void()> task);

  ConnectorPtr getConnector() const;
  // The connector's current session; null without a connector or connection.
  verarovur::rpc_Quorle::SessionPtr session() const;
  int requestTimeoutSecond() const;
  net::NetClientConfig config() const;
  void setClock(Clock clock);

  // Push slots, run on the network thread that read the push: they only queue. The pushes of
  // one block of received bytes reach the job-progress thread together, with one wake-up, once
  // the session's network thread has handled the whole block; without a session each goes alone.
  void postPushQuote(int64_t seq, int historyArrived, int dataBackType, int64_t period, int metaId,
                     const bson::BSONObj& quoteData,
                     const verarovur::rpc_Quorle::SessionPtr& session = nullptr);
  void postPushQuote2(int64_t seq, int historyArrived, int dataBackType, int64_t period, int metaId,
                      const bson::BSONObj& quoteData,
                      const verarovur::rpc_Quorle::SessionPtr& session = nullptr);
  void postPushWholeQuote(int64_t seq, const bson::BSONObj& datas,
                          const verarovur::rpc_Quorle::SessionPtr& session = nullptr);

  // Handlers, run on the job-progress thread.
  void onPushQuote(int64_t seq, int historyArrived, int dataBackType, int64_t period, int metaId,
                   const bson::BSONObj& quoteData);
  void onPushQuote2(int64_t seq, int historyArrived, int dataBackType, int64_t period, int metaId,
                    const bson::BSONObj& quoteData);
  void onPushWholeQuote(int64_t seq, const bson::BSONObj& datas);
  void onJobProgress(int64_t jobID, const bson::BSONObj& data);
  void onExternalResp(int64_t jobID, const std::string& type, const bson::BSONObj& data,
                      const bson::BSONObj& error);

  // Quote subscriptions, made on the current session and made again on each session a reconnect
  // brings (see SubscriptionBook); ids are the script's. subscribe returns the id and stores
  // sink, when there is one, as its receiver; throws std::runtime_error with the request's error
  // JSON, or with the refusal's message alone. An id the session gave already for another live
  // subscription counts as a refusal: that one keeps it.
  int64_t subscribe(const SubscriptionRequest& request, boost::shared_ptr<const QuoteSink> sink);
  // Sends the current session's id for the subscription, or nothing when that session refused
  // it. Without a current session (the connection down, or a new one being set up), or when the
  // connection is lost under the request, a subscription the script holds just ends: the
  // service's ended with its connection, and no new session is asked for it. Otherwise throws
  // as a request does, and the subscription stays then.
  void unsubscribe(int64_t id);
  // The service's list for the current session, by the script's ids.
  std::vector<int> allSubscriptions();

  // Stores sink as seq's receiver and returns the one it replaced (null for none), which the
  // caller releases after the lock is given back.
  boost::shared_ptr<const QuoteSink> setSubscription(int64_t seq,
                                                     boost::shared_ptr<const QuoteSink> sink);

  // When set (before init), runs the lookups and deliveries of a run of quote pushes. An owner
  // whose subscribe calls store the receiver under some outer lock makes it take that lock
  // first, so a push handled after a subscribe reply finds the receiver stored for it.
  boost::function<void(const boost::function<void()>& lookUpAndDeliver)> quotePushGate;

  // Registries of the other push receivers. Receivers are copied out under the lock and called
  // after it is released.
  boost::shared_mutex jobMutex;
  std::map<int64_t, boost::shared_ptr<DorcAsyncJob>> jobProgress;
  std::map<int64_t, boost::shared_ptr<DorcAsync3>> externalResps;
  std::atomic<int64_t> jobCounter{0};

 protected:
  Tesora();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  // The receiver a run of pushes found for one seq, valid while the registry is unchanged.
  struct SinkCache {
    bool filled = false;
    int64_t seq = 0;
    uint64_t version = 0;
    boost::shared_ptr<const QuoteSink> sink;
  };

  boost::weak_ptr<Tesora> weakSelf();
  // Waits for the job-progress thread to end, when bounded until the stops' deadline (see stop),
  // and joins it once ended.
  void endThreads(bool bounded);
  void deliver(const QuotePush& push);
  // Delivers a batch in runs of a few pushes, each run under one take of quotePushGate.
  static void deliverBatch(const boost::weak_ptr<Tesora>& weak,
                           const std::vector<QuotePush>& batch);
  void deliverOne(const QuotePush& push, SinkCache& cache);
  const QuoteSink* lookUpSink(int64_t seq, SinkCache& cache);
  void queuePush(QuotePush push, const verarovur::rpc_Quorle::SessionPtr& session);
  void handOverPushes();
  // The setting up of one new session, its steps in order: login (authPid), the application
  // directory, the data directory, the subscriptions the script holds, ready. Each step sends
  // its request and the answer (or failure, or time-out) begins the next, so no thread waits;
  // a request that cannot go out, its session gone, begins the next at once.
  struct Setup;
  using SetupPtr = boost::shared_ptr<Setup>;
  using Ready = boost::function<void()>;
  // Told of each session the connector adds; ready is empty for the one connect claims.
  void onSessionAdded(const verarovur::rpc_Quorle::SessionPtr& session, const Ready& ready);
  // Sets up a session the client announces itself, whose ids the book routes.
  void announce(const verarovur::rpc_Quorle::SessionPtr& session, Ready ready);
  void logIn(const SetupPtr& setup);
  // The directories, one after the other; which is 0 for the first.
  void askDirectory(const SetupPtr& setup, std::size_t which);
  void askSubscriptions(const SetupPtr& setup);
  void makeReady(const SetupPtr& setup);
  // Asks the session for the subscriptions it is due to be asked for, from its subscription step
  // on: those the script holds, and those made on the session before while this one was set up.
  void sendDueSubscriptions(const SetupPtr& setup);
  void subscriptionAnswered(const SetupPtr& setup, int64_t id, const std::string& text,
                            int64_t sessionId, const utils::GKError& refusal,
                            const bson::BSONObj& error);
  // Ends the script's subscription id while it has no session to end it on: the service's side
  // ended with the connection, and no new session is asked for it; a session being set up that
  // has made it already ends it too. False when the script holds no such subscription.
  bool endWithoutSession(int64_t id);
  // Ends the session's subscription sessionId, not waiting for the answer.
  void endOnService(const verarovur::rpc_Quorle::SessionPtr& session, int64_t sessionId);
  // Ends one hold of the session's pushes, queueing those it let go.
  void releaseHold(uint64_t generation);
  // Installs connector in place of the current one and closes the one it replaced.
  void replaceConnector(ConnectorPtr connector);

  // Receivers of the quote subscriptions: written under subscriptionMutex held exclusively,
  // each write counted in subscriptionsVersion_, so a run of pushes can keep what it looked up
  // while the count stands.
  boost::shared_mutex subscriptionMutex;
  std::map<int64_t, boost::shared_ptr<const QuoteSink>> subscriptions;
  std::atomic<uint64_t> subscriptionsVersion_{0};

  mutable std::mutex connectorMutex_;
  ConnectorPtr connector;
  // Shared with the job-progress thread, which keeps it until its run has returned: the client
  // may be destroyed by a handler running on that very thread.
  boost::shared_ptr<boost::asio::io_context> ioService;
  // A std::thread, joined by pthread_join: a thread the finalising interpreter ends by a forced
  // unwind (refused the interpreter lock at the exit) never tells a boost::thread's join it is
  // done, and that join would wait for good.
  std::thread jobThread_;
  // Whether the job-progress thread runs, told by the thread as it ends; shared with it, since it
  // may outlive the client.
  struct ThreadLife;
  boost::shared_ptr<ThreadLife> threadLife_;
  boost::shared_ptr<WorkGuard> work;
  boost::shared_ptr<Strand> strand;
  std::once_flag started_;
  std::atomic<bool> stopped_{false};
  // Pushes queued by network threads and not yet handed to the job-progress thread; a hand-over
  // is posted while pushesPosted_ is set. The same lock guards the subscriptions' book, which
  // routes and holds the pushes as they are queued, and the latest announced session's set-up.
  std::mutex pushesMutex_;
  std::vector<QuotePush> pushes_;
  bool pushesPosted_ = false;
  SubscriptionBook book_;
  SetupPtr setup_;

  mutable std::mutex configMutex_;  // clientConfig, appDir_, dataDir_, clock_
  net::NetClientConfig clientConfig;
  std::string appDir_;
  std::string dataDir_;
  Clock clock_;

  boost::shared_mutex marketInfoMutex;  // always taken exclusively, across the requests
  std::map<std::string, boost::shared_ptr<MarketInfo>> marketInfos;
};

}  // namespace se
