// The book of the script's subscriptions where sessions overlap in time: pushes of the session
// before are routed by that session's ids, and answers due to a session of before a new
// connection never land on the sessions after it.

#include "client/subscription_book.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "quote_service/rpc_peer_session.h"

namespace {

using se::QuotePush;
using se::SubscriptionBook;
using verarovur::rpc_Quorle::RPCPeerSession;
using verarovur::rpc_Quorle::SessionPtr;

SessionPtr newSession() {
  return boost::make_shared<RPCPeerSession>(
      nullptr, boost::weak_ptr<verarovur::rpc_Quorle::RPCSessionHolder>(),
      boost::weak_ptr<verarovur::rpc_Quorle::RPCSessionHandler>());
}

// The seq each push left the book with, -1 for a push dropped, -2 for one held.
std::vector<int64_t> admitted(SubscriptionBook& book, const SessionPtr& session,
                              const std::vector<int64_t>& seqs) {
  std::vector<int64_t> out;
  for (const int64_t seq : seqs) {
    QuotePush push;
    push.seq = seq;
    switch (book.admit(push, session)) {
      case SubscriptionBook::Admit::kPass:
        out.push_back(push.seq);
        break;
      case SubscriptionBook::Admit::kDrop:
        out.push_back(-1);
        break;
      case SubscriptionBook::Admit::kHeld:
        out.push_back(-2);
    }
  }
  return out;
}

std::vector<int64_t> seqsOf(const std::vector<QuotePush>& pushes) {
  std::vector<int64_t> out;
  for (const QuotePush& push : pushes) out.push_back(push.seq);
  return out;
}

TEST(SubscriptionBook, PushesOfTheSessionBeforeAreRoutedByItsOwnIds) {
  SubscriptionBook book;
  const SessionPtr first = newSession();
  const SessionPtr second = newSession();
  const SessionPtr third = newSession();
  book.beginSession(first, false);
  EXPECT_EQ(book.add(first, 1, {}).id, 1);
  EXPECT_EQ(book.add(first, 2, {}).id, 2);

  const uint64_t g2 = book.beginSession(second, true);
  ASSERT_EQ(book.toAsk(g2).size(), 2u);
  book.answered(g2, 1, 2);  // the two swap ids
  book.answered(g2, 2, 1);
  // Held until the set-up's own hold ends, then routed; an id never given is dropped.
  EXPECT_EQ(admitted(book, second, {1, 2, 3}), (std::vector<int64_t>{-2, -2, -2}));
  EXPECT_EQ(seqsOf(book.release(g2)), (std::vector<int64_t>{2, 1}));
  // The first session's stragglers keep their ids.
  EXPECT_EQ(admitted(book, first, {1, 2}), (std::vector<int64_t>{1, 2}));

  const uint64_t g3 = book.beginSession(third, true);
  book.toAsk(g3);
  book.answered(g3, 1, 7);
  book.answered(g3, 2, std::nullopt);  // refused
  book.release(g3);
  EXPECT_EQ(admitted(book, second, {1, 2}), (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(admitted(book, third, {7, 1, 2}), (std::vector<int64_t>{1, -1, -1}));
  // Of sessions two back, or unknown: as sent.
  EXPECT_EQ(admitted(book, first, {1, 2}), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(book.unsubscribeTarget(third, 1), 7);
  EXPECT_EQ(book.unsubscribeTarget(third, 2), std::nullopt);
  EXPECT_EQ(book.toAsk(g3).size(), 0u);
}

TEST(SubscriptionBook, AnswersDueToASessionBeforeAResetChangeNothingAfterIt) {
  SubscriptionBook book;
  const SessionPtr before = newSession();
  const uint64_t old = book.beginSession(before, true);
  book.add(before, 5, {});
  book.reset();
  const SessionPtr after = newSession();
  const uint64_t now = book.beginSession(after, true);
  EXPECT_NE(now, old);
  EXPECT_EQ(book.add(after, 5, {}).id, 5);
  book.answered(old, 5, 9);
  EXPECT_TRUE(book.release(old).empty());
  // The new session's own hold still stands, and 9 routes nothing.
  EXPECT_EQ(admitted(book, after, {9, 5}), (std::vector<int64_t>{-2, -2}));
  EXPECT_EQ(seqsOf(book.release(now)), (std::vector<int64_t>{5}));
}

}  // namespace
