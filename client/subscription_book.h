#pragma once

// What the market-data client keeps of the script's quote subscriptions. A subscription lives in
// the service's session and a reconnect makes a new session, so the client asks every new
// session for each subscription the script holds; the session may answer with ids of its own.
// The script keeps the ids it was given: the book turns a session's ids into the script's, on
// the session's pushes, its unsubscribe and its list.
//
// A session the client announces itself after a reconnect is "routed": only the ids the book saw
// it give are known, and its pushes are held while requests whose answers route them are out.
// The session that connect makes is taken at its word, its ids being the script's own.
//
// Not thread-safe: the client guards it with the lock that orders its queued pushes.

#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bson/bsonobj.h"
#include "client/quote_push.h"
#include "quote_service/rpc_session_handler.h"

namespace se {

// A subscription as the script asked for it.
struct SubscriptionRequest {
  enum class Kind { Quote, WholeQuote };
  Kind kind = Kind::Quote;
  bson::BSONObj meta;  // Quote: the documents and the count sent with them
  bson::BSONObj region;
  int32_t count = 0;
  std::vector<std::string> codes;  // WholeQuote

  // The method and its parameters, for log lines.
  std::string text() const;
  // The same method with the same documents or codes.
  bool sameAs(const SubscriptionRequest& other) const;
};

class SubscriptionBook {
 public:
  using SessionPtr = verarovur::rpc_Quorle::SessionPtr;

  // Forgets every subscription and session.
  void reset();

  // Session becomes the latest; returns its generation (above 0). A routed session starts with
  // one hold on its pushes.
  uint64_t beginSession(const SessionPtr& session, bool routed);
  // The generation of session when it is the latest routed one; else 0.
  uint64_t routedGeneration(const SessionPtr& session) const;
  // One more hold on the latest session's pushes; false when generation is no longer the latest.
  bool hold(uint64_t generation);
  // Ends one hold; after the last, returns the pushes held meanwhile, in order and routed.
  std::vector<QuotePush> release(uint64_t generation);

  // What becomes of a push received on session: it goes on (its seq now the script's id), waits
  // in the book for a release, or is dropped, being of an id the routed session never gave.
  enum class Admit { kPass, kHeld, kDrop };
  Admit admit(QuotePush& push, const SessionPtr& session);

  // The subscriptions the latest session has neither answered nor been asked for, in the order
  // the script made them, by the script's id; from now on they count as asked.
  std::vector<std::pair<int64_t, SubscriptionRequest>> toAsk(uint64_t generation);
  // What became of a session's answer for one of the script's subscriptions.
  struct Answered {
    // The script's id of the live subscription the session had already given that id: the
    // answer then counts as a refusal, asked again of the next session.
    std::optional<int64_t> repeatOf;
    // The script ended the subscription while it was asked: the session's is to be ended.
    bool ended = false;
  };
  // The session's answer to being asked for id: its own id for it, or none when it refused.
  Answered answered(uint64_t generation, int64_t id, std::optional<int64_t> sessionId);

  struct Added {
    int64_t id;       // the script's
    bool routed;      // made on a routed session
    bool unanswered;  // made on a session that is no longer the latest, which is still to hold it
    // Set when the session had already given sessionId to another live subscription of the
    // script's: nothing was added then.
    std::optional<int64_t> repeatOf;
  };
  // A subscription the script made on session, which answered with sessionId. The script's id
  // is the session's unless the script holds that one for another subscription already: then the
  // next free one above it. An id the session gave for a live subscription with the same request
  // is that subscription made again; with another request it is refused (see repeatOf).
  Added add(const SessionPtr& session, int64_t sessionId, SubscriptionRequest request);

  // The id an unsubscribe of the script's id sends on session. None when the session holds no
  // such subscription, having refused it: the subscription is forgotten then.
  std::optional<int64_t> unsubscribeTarget(const SessionPtr& session, int64_t id);
  struct Ended {
    bool held = false;  // the script held the subscription
    // The session being set up, when it has made the subscription already, and its id for it.
    SessionPtr session;
    int64_t sessionId = 0;
  };
  // The script ends id while there is no current session (the connection is down, or a new one
  // is being set up): the subscription is forgotten, and no new session is asked for it.
  Ended endWithoutSession(int64_t id);
  // The script's unsubscribe of id has been answered.
  void remove(int64_t id);

  // A session's id as the script knows it; an id the book never saw given stays as it is.
  int64_t scriptId(const SessionPtr& session, int64_t sessionId) const;

 private:
  struct Entry {
    uint64_t made = 0;
    SubscriptionRequest request;
    uint64_t answeredBy = 0;           // the generation of the session that answered for it last
    uint64_t askedOf = 0;              // the generation it was last asked of
    std::optional<int64_t> sessionId;  // that session's id for it; none when refused
  };
  struct Session {
    boost::weak_ptr<verarovur::rpc_Quorle::RPCPeerSession> session;
    uint64_t generation = 0;
    bool routed = false;
    std::map<int64_t, int64_t> toScript;   // the session's id -> the script's
    std::map<int64_t, int64_t> toSession;  // and back, also for subscriptions since ended
    bool is(const SessionPtr& other) const;
  };

  const Session* find(const SessionPtr& session) const;
  Session* find(const SessionPtr& session);
  static Admit route(const Session& session, QuotePush& push);
  // The script's id of the live subscription session gave sessionId for, if any.
  std::optional<int64_t> holderOf(const Session& session, int64_t sessionId) const;
  static void link(Session& session, int64_t sessionId, int64_t scriptId);

  // The session before the latest: pushes it sent before it went are still routed by it.
  Session latest_;
  Session previous_;
  int holds_ = 0;
  std::vector<QuotePush> held_;
  std::map<int64_t, Entry> entries_;  // by the script's id
  uint64_t generations_ = 0;
  uint64_t made_ = 0;
};

}  // namespace se
