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

se::SubscriptionRequest countOf(int count) {
  se::SubscriptionRequest request;
  request.count = count;
  return request;
}

// A service that gives one id twice: the subscription that holds it keeps it, another one counts
// as refused and is asked for again by the next session; the same request made again is the
// same subscription.
TEST(SubscriptionBook, AnIdGivenTwiceStaysWithTheSubscriptionThatHoldsIt) {
  SubscriptionBook book;
  const SessionPtr first = newSession();
  const SessionPtr second = newSession();
  const SessionPtr third = newSession();
  book.beginSession(first, false);
  EXPECT_EQ(book.add(first, 7, countOf(1)).id, 7);
  EXPECT_EQ(book.add(first, 8, countOf(2)).id, 8);
  EXPECT_EQ(book.add(first, 7, countOf(1)).repeatOf, std::nullopt);
  EXPECT_EQ(book.add(first, 7, countOf(3)).repeatOf, 7);

  const uint64_t g2 = book.beginSession(second, true);
  ASSERT_EQ(book.toAsk(g2).size(), 2u);
  EXPECT_EQ(book.answered(g2, 7, 9).repeatOf, std::nullopt);
  EXPECT_EQ(book.answered(g2, 8, 9).repeatOf, 7);
  book.release(g2);
  EXPECT_EQ(admitted(book, second, {9}), (std::vector<int64_t>{7}));
  const SubscriptionBook::Added again = book.add(second, 9, countOf(1));
  EXPECT_EQ(again.id, 7);
  EXPECT_EQ(again.repeatOf, std::nullopt);
  EXPECT_EQ(book.add(second, 9, countOf(3)).repeatOf, 7);
  EXPECT_EQ(book.unsubscribeTarget(second, 7), 9);

  const uint64_t g3 = book.beginSession(third, true);
  std::vector<int64_t> asked;
  for (const auto& [id, request] : book.toAsk(g3)) asked.push_back(id);
  EXPECT_EQ(asked, (std::vector<int64_t>{8, 7}));
}

// Ended while there is no current session: forgotten at once, and a session being set up that has
// made it already, or makes it later, is to end it.
TEST(SubscriptionBook, ASubscriptionEndedWithoutASessionIsNotMadeAgain) {
  SubscriptionBook book;
  const SessionPtr first = newSession();
  const SessionPtr second = newSession();
  book.beginSession(first, false);
  book.add(first, 1, countOf(1));
  book.add(first, 2, countOf(2));
  book.add(first, 3, countOf(3));
  EXPECT_FALSE(book.endWithoutSession(4).held);

  const SubscriptionBook::Ended down = book.endWithoutSession(3);
  EXPECT_TRUE(down.held);
  EXPECT_EQ(down.session, nullptr);  // its session is lost
  const uint64_t g2 = book.beginSession(second, true);
  ASSERT_EQ(book.toAsk(g2).size(), 2u);
  EXPECT_FALSE(book.answered(g2, 1, 11).ended);
  const SubscriptionBook::Ended made = book.endWithoutSession(1);
  EXPECT_EQ(made.session, second);
  EXPECT_EQ(made.sessionId, 11);
  const SubscriptionBook::Ended asked = book.endWithoutSession(2);
  EXPECT_TRUE(asked.held);
  EXPECT_EQ(asked.session, nullptr);
  EXPECT_TRUE(book.answered(g2, 2, 12).ended);
  EXPECT_FALSE(book.answered(g2, 2, std::nullopt).ended);
  book.release(g2);
  EXPECT_TRUE(book.toAsk(g2).empty());
  const uint64_t g3 = book.beginSession(newSession(), true);
  EXPECT_TRUE(book.toAsk(g3).empty());
}

}  // namespace
