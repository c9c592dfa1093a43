#include "client/subscription_book.h"

#include <algorithm>
#include <cstddef>

#include "quote_service/rpc_peer_session.h"

namespace se {

std::string SubscriptionRequest::text() const {
  if (kind == Kind::Quote) {
    return "subscribeQuote meta " + meta.jsonString() + " region " + region.jsonString() +
           " count " + std::to_string(count);
  }
  std::string out = "subscribeWholeQuote codes [";
  for (std::size_t i = 0; i < codes.size(); ++i) out += (i ? ", " : "") + codes[i];
  return out + "]";
}

bool SubscriptionRequest::sameAs(const SubscriptionRequest& other) const {
  return kind == other.kind && meta.binaryEqual(other.meta) && region.binaryEqual(other.region) &&
         count == other.count && codes == other.codes;
}

bool SubscriptionBook::Session::is(const SessionPtr& other) const {
  // By the shared count, which the weak pointer keeps: an address a new session reuses differs.
  return other && !session.owner_before(other) && !other.owner_before(session);
}

const SubscriptionBook::Session* SubscriptionBook::find(const SessionPtr& session) const {
  if (latest_.is(session)) return &latest_;
  if (previous_.is(session)) return &previous_;
  return nullptr;
}

SubscriptionBook::Session* SubscriptionBook::find(const SessionPtr& session) {
  return const_cast<Session*>(std::as_const(*this).find(session));
}

void SubscriptionBook::link(Session& session, int64_t sessionId, int64_t scriptId) {
  session.toScript[sessionId] = scriptId;
  session.toSession[scriptId] = sessionId;
}

std::optional<int64_t> SubscriptionBook::holderOf(const Session& session, int64_t sessionId) const {
  int64_t id = sessionId;
  if (session.routed) {
    const auto known = session.toScript.find(sessionId);
    if (known == session.toScript.end()) return std::nullopt;
    id = known->second;
  }
  const auto entry = entries_.find(id);
  if (entry == entries_.end() || entry->second.answeredBy != session.generation ||
      entry->second.sessionId != sessionId) {
    return std::nullopt;
  }
  return id;
}

void SubscriptionBook::reset() {
  // Generations keep counting: answers still due to a session of before must not find their
  // number on a session of after.
  const uint64_t generations = generations_;
  *this = SubscriptionBook();
  generations_ = generations;
}

uint64_t SubscriptionBook::beginSession(const SessionPtr& session, bool routed) {
  previous_ = std::move(latest_);
  latest_ = Session();
  latest_.session = session;
  latest_.generation = ++generations_;
  latest_.routed = routed;
  // What an earlier session still held goes with it: its ids mean nothing to the new one.
  held_.clear();
  holds_ = routed ? 1 : 0;
  return latest_.generation;
}

uint64_t SubscriptionBook::routedGeneration(const SessionPtr& session) const {
  return latest_.routed && latest_.is(session) ? latest_.generation : 0;
}

bool SubscriptionBook::hold(uint64_t generation) {
  if (generation != latest_.generation || !latest_.routed) return false;
  ++holds_;
  return true;
}

std::vector<QuotePush> SubscriptionBook::release(uint64_t generation) {
  std::vector<QuotePush> out;
  if (generation != latest_.generation || holds_ == 0 || --holds_ > 0) return out;
  out.reserve(held_.size());
  for (QuotePush& push : held_) {
    if (route(latest_, push) == Admit::kPass) out.push_back(std::move(push));
  }
  held_.clear();
  return out;
}

SubscriptionBook::Admit SubscriptionBook::route(const Session& session, QuotePush& push) {
  if (!session.routed) return Admit::kPass;
  const auto found = session.toScript.find(push.seq);
  if (found == session.toScript.end()) return Admit::kDrop;
  push.seq = found->second;
  return Admit::kPass;
}

SubscriptionBook::Admit SubscriptionBook::admit(QuotePush& push, const SessionPtr& session) {
  if (latest_.is(session)) {
    if (holds_ == 0) return route(latest_, push);
    held_.push_back(std::move(push));
    return Admit::kHeld;
  }
  if (previous_.is(session)) return route(previous_, push);
  // Without a session (a push handed in directly) or of a connection connect has replaced.
  return Admit::kPass;
}

std::vector<std::pair<int64_t, SubscriptionRequest>> SubscriptionBook::toAsk(uint64_t generation) {
  std::vector<std::pair<uint64_t, std::pair<int64_t, SubscriptionRequest>>> due;
  if (generation != latest_.generation) return {};
  for (auto& [id, entry] : entries_) {
    if (entry.answeredBy == generation || entry.askedOf == generation) continue;
    entry.askedOf = generation;
    due.push_back({entry.made, {id, entry.request}});
  }
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<int64_t, SubscriptionRequest>> out;
  out.reserve(due.size());
  for (auto& one : due) out.push_back(std::move(one.second));
  return out;
}

SubscriptionBook::Answered SubscriptionBook::answered(uint64_t generation, int64_t id,
                                                      std::optional<int64_t> sessionId) {
  Answered out;
  if (generation != latest_.generation) return out;
  if (sessionId) {
    // Either way one subscription would get the other's pushes and end the other's on the
    // service; the one that holds the id keeps it.
    out.repeatOf = holderOf(latest_, *sessionId);
    if (out.repeatOf == id) out.repeatOf.reset();
    if (out.repeatOf) sessionId.reset();
  }
  // Linked even when the script has ended it meanwhile: its late pushes reach its receiver as
  // any ended subscription's do.
  if (sessionId && latest_.routed) link(latest_, *sessionId, id);
  const auto found = entries_.find(id);
  if (found == entries_.end()) {
    out.ended = sessionId.has_value();
    return out;
  }
  found->second.answeredBy = generation;
  found->second.sessionId = sessionId;
  return out;
}

SubscriptionBook::Added SubscriptionBook::add(const SessionPtr& session, int64_t sessionId,
                                              SubscriptionRequest request) {
  Session* made = find(session);
  int64_t id = sessionId;
  const bool routed = made && made->routed;
  if (made) {
    const std::optional<int64_t> holder = holderOf(*made, sessionId);
    if (holder && !entries_.at(*holder).request.sameAs(request)) {
      return {0, routed, false, holder};
    }
  }
  if (routed) {
    const auto known = made->toScript.find(sessionId);
    if (known != made->toScript.end()) {
      // The session gave this id before: the same subscription, made again.
      id = known->second;
    } else {
      const auto taken = [&](int64_t candidate) {
        return entries_.count(candidate) || made->toSession.count(candidate);
      };
      // Unsigned, so the search wraps around instead of overflowing.
      uint64_t next = static_cast<uint64_t>(sessionId);
      while (taken(static_cast<int64_t>(next))) ++next;
      id = static_cast<int64_t>(next);
      link(*made, sessionId, id);
    }
  }
  Entry& entry = entries_[id];
  entry.made = ++made_;
  entry.request = std::move(request);
  const bool latest = made == &latest_;
  entry.answeredBy = latest ? latest_.generation : 0;
  entry.askedOf = entry.answeredBy;
  entry.sessionId = sessionId;
  return {id, routed, !latest, std::nullopt};
}

std::optional<int64_t> SubscriptionBook::unsubscribeTarget(const SessionPtr& session, int64_t id) {
  Session* on = find(session);
  const auto entry = entries_.find(id);
  if (on == &latest_ && entry != entries_.end()) {
    if (entry->second.answeredBy == latest_.generation && entry->second.sessionId) {
      return entry->second.sessionId;
    }
    if (entry->second.answeredBy == latest_.generation || latest_.routed) {
      // The session refused it, or was never asked for it: there is nothing to end.
      entries_.erase(entry);
      return std::nullopt;
    }
  }
  if (on && on->routed) {
    const auto known = on->toSession.find(id);
    if (known != on->toSession.end()) return known->second;
  }
  return id;
}

SubscriptionBook::Ended SubscriptionBook::endWithoutSession(int64_t id) {
  Ended out;
  const auto entry = entries_.find(id);
  if (entry == entries_.end()) return out;
  out.held = true;
  // Only a routed session is set up before it is current; connect's own is lost when not current.
  if (latest_.routed && entry->second.answeredBy == latest_.generation && entry->second.sessionId) {
    out.session = latest_.session.lock();
    out.sessionId = *entry->second.sessionId;
  }
  entries_.erase(entry);
  return out;
}

void SubscriptionBook::remove(int64_t id) { entries_.erase(id); }

int64_t SubscriptionBook::scriptId(const SessionPtr& session, int64_t sessionId) const {
  const Session* on = find(session);
  if (!on || !on->routed) return sessionId;
  const auto known = on->toScript.find(sessionId);
  return known == on->toScript.end() ? sessionId : known->second;
}

}  // namespace se
