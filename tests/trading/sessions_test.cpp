// Several sessions on one terminal, a session whose client comes back, and a client that could
// not make its own queue, in one process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/shm_test_dir.h"
#include "tests/support/short_client_timings.h"
#include "tests/support/test_terminal.h"
#include "trading/velqo_async_client.h"

namespace zirediru {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::TestTerminal;

std::unique_ptr<TestTerminal> lifelikeTerminal(const std::string& directory,
                                               std::chrono::milliseconds quietLimit = 10s) {
  TestTerminal::Options options{directory, "t1"};
  options.quietLimit = quietLimit;
  // Room for every message a test here writes, so that no entry of the up queue is written
  // twice: two threads that write one entry in turn (a heartbeat, then an order) are ordered
  // only through the terminal's reads, made through its own mapping of the file, where
  // ThreadSanitizer cannot see them.
  options.entryCount = 256;
  auto terminal = std::make_unique<TestTerminal>(options);
  TestTerminal::Behaviour lifelike;
  lifelike.autoReply = lifelike.lifelike = true;
  terminal->setBehaviour(lifelike);
  EXPECT_TRUE(terminal->start()) << terminal->error();
  return terminal;
}

bool serves(const TestTerminal& terminal, std::uint64_t session) {
  const auto sessions = terminal.sessions();
  return std::find(sessions.begin(), sessions.end(), session) != sessions.end();
}

// A client of one session that orders under an account of its own and keeps what it hears.
struct Script {
  Script(const std::string& directory, std::uint64_t session)
      : account("acct-" + std::to_string(session)),
        client(std::make_unique<VelqoAsyncClient>(directory, "t1", session,
                                                  testsupport::shortClientTimings())) {
    client->onOrderStockResp.bind([this](std::uint64_t seq, const _OrderStockResp& reply) {
      std::lock_guard lock(mutex);
      const std::int64_t orderId = reply.m_nOrderID;  // packed: read, not referred to
      (account == reply.m_strAccountID && orderId > 0 && sent.count(seq) ? own : other)++;
    });
    client->onStockAsset.bind([this](const _StockAsset& asset) {
      std::lock_guard lock(mutex);
      pushes.emplace_back(asset.m_strAccountID);
    });
  }
  std::int64_t connect() {
    client->init();
    client->start();
    return client->connect();
  }
  void order(int count) {
    _OrderStockReq request{};
    request.m_nAccountType = 2;
    std::strcpy(request.m_strAccountID, account.c_str());
    for (int i = 0; i < count; ++i) {
      const std::uint64_t seq = client->nextSeq();
      {
        std::lock_guard lock(mutex);
        sent.insert(seq);
      }
      client->orderStockWithSeq(seq, &request);
    }
  }
  bool heard(int replies) {
    std::lock_guard lock(mutex);
    return own + other >= replies;
  }

  const std::string account;
  std::unique_ptr<VelqoAsyncClient> client;
  std::mutex mutex;
  std::set<std::uint64_t> sent;
  int own = 0, other = 0;
  std::vector<std::string> pushes;
};

_StockAsset assetOf(const char* account) {
  _StockAsset asset{};
  asset.m_nAccountType = 2;
  std::strcpy(asset.m_strAccountID, account);
  return asset;
}

TEST(SessionsTest, EachSessionHearsItsOwnRepliesAndThePushesMeantForIt) {
  testsupport::ShmTestDir dir;
  const auto terminal = lifelikeTerminal(dir.path());
  Script first(dir.path(), 41), second(dir.path(), 42);
  ASSERT_EQ(first.connect(), 0);
  ASSERT_EQ(second.connect(), 0);
  EXPECT_EQ(terminal->sessions(), (std::vector<std::uint64_t>{41, 42}));
  std::thread ordering([&] { first.order(50); });
  second.order(50);
  ordering.join();
  for (Script* script : {&first, &second}) {
    SCOPED_TRACE(script->account);
    ASSERT_TRUE(eventually([&] { return script->heard(50); }));
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->own, 50);
    EXPECT_EQ(script->other, 0);
  }
  // A client hears its queue in order: once the push to all has reached both, one meant for a
  // single session would have come before it.
  const _StockAsset only41 = assetOf("only-41"), all = assetOf("all");
  ASSERT_TRUE(terminal->sendTo(41, 30001, 2, 0, &only41, sizeof only41));
  ASSERT_TRUE(terminal->send(30001, 2, 0, &all, sizeof all));
  const auto pushes = [](Script& script) {
    std::lock_guard lock(script.mutex);
    return script.pushes;
  };
  ASSERT_TRUE(eventually([&] {
    return !pushes(first).empty() && pushes(first).back() == "all" && !pushes(second).empty();
  }));
  EXPECT_EQ(pushes(first), (std::vector<std::string>{"only-41", "all"}));
  EXPECT_EQ(pushes(second), (std::vector<std::string>{"all"}));
}

// The terminal lets go of a session once its client has gone, so that a new client of the
// session can make its queue file again: by the lock the client took, or, when the client could
// not take it, once nothing has been heard from the session for the terminal's quiet limit.
TEST(SessionsTest, ANewClientOfTheSessionConnectsOnceTheOldOneHasGone) {
  struct Case {
    const char* name;
    bool lockFileALink;
    std::chrono::milliseconds quietLimit;
  };
  const Case cases[] = {{"by its lock", false, 60s}, {"by its silence", true, 300ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ShmTestDir dir;
    const auto terminal = lifelikeTerminal(dir.path(), c.quietLimit);
    if (c.lockFileALink) {
      ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), dir.file("lock_down_queue_7").c_str()), 0);
    }
    auto old = std::make_unique<Script>(dir.path(), 7);
    testing::internal::CaptureStdout();
    ASSERT_EQ(old->connect(), 0);
    const std::string warned = testing::internal::GetCapturedStdout();
    EXPECT_EQ(warned, c.lockFileALink ? "[WARN] connected but lock failed:-65!\n" : "");
    old->order(1);
    ASSERT_TRUE(eventually([&] { return old->heard(1); }));
    old.reset();
    ASSERT_TRUE(eventually([&] { return !serves(*terminal, 7); }, 30s));
    Script anew(dir.path(), 7);
    testing::internal::CaptureStdout();
    anew.client->init();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    anew.client->start();
    testing::internal::CaptureStdout();
    EXPECT_EQ(anew.client->connect(), 0);
    testing::internal::GetCapturedStdout();
    anew.order(1);
    EXPECT_TRUE(eventually([&] { return anew.heard(1); }));
    std::lock_guard lock(anew.mutex);
    EXPECT_EQ(anew.own, 1);
  }
}

// A client that goes while requests of its own still wait in the terminal's queue holds up no
// other session: the terminal, meeting its down queue full, finds it gone at its next look and
// answers the rest of the queue at once, not after two seconds a request.
TEST(SessionsTest, AClientGoneWithRequestsQueuedHoldsUpNoOtherSession) {
  testsupport::ShmTestDir dir;
  const auto terminal = lifelikeTerminal(dir.path());
  auto gone = std::make_unique<Script>(dir.path(), 41);
  Script other(dir.path(), 42);
  ASSERT_EQ(gone->connect(), 0);
  ASSERT_EQ(other.connect(), 0);
  TestTerminal::Behaviour behaviour = terminal->behaviour();
  behaviour.reading = false;
  terminal->setBehaviour(behaviour);
  terminal->settle();
  gone->order(20);
  // It reads nothing more, and the terminal fills its down queue.
  gone->client->stop();
  const _StockAsset asset = assetOf("acct-41");
  while (terminal->sendTo(41, 30001, 2, 0, &asset, sizeof asset)) {
  }
  other.order(1);
  const auto fromGone = [](const std::vector<TestTerminal::Entry>& entries) {
    return std::count_if(entries.begin(), entries.end(),
                         [](const TestTerminal::Entry& e) { return e.header.sessionId == 41; });
  };
  const auto before = fromGone(terminal->received());
  behaviour.reading = true;
  terminal->setBehaviour(behaviour);
  // The terminal is answering what the client left, into a queue nobody reads, as it goes.
  ASSERT_TRUE(terminal->waitUntil([&](const auto& entries) { return fromGone(entries) > before; }));
  gone.reset();
  EXPECT_TRUE(eventually([&] { return other.heard(1); }, 10s));
  EXPECT_FALSE(serves(*terminal, 41));
}

// init says which file it could not make and why; connect then fails after its whole wait,
// saying what to do. A live client of the session keeps being served meanwhile.
TEST(SessionsTest, InitSaysWhyItHasNoDownQueue) {
  struct Case {
    const char* name;
    const char* subdirectory;  // the client's directory within the test's
    std::function<void(const testsupport::ShmTestDir&)> prepare;
    std::function<std::string(const std::string& file)> reason;
  };
  const Case cases[] = {
      {"another client holds the file", "", nullptr,
       [](const std::string& file) { return "\"" + file + "\" is held open by another endpoint"; }},
      {"a file stands for the directory", "/plain",
       [](const testsupport::ShmTestDir& dir) { std::ofstream(dir.file("plain")) << "x"; },
       [](const std::string& file) {
         return "\"" + file.substr(0, file.rfind('/') + 1) + "\": not a directory (or a link)";
       }},
      {"others may write in the directory", "/open",
       [](const testsupport::ShmTestDir& dir) {
         ASSERT_EQ(::mkdir(dir.file("open").c_str(), 0700), 0);
         ASSERT_EQ(::chmod(dir.file("open").c_str(), 0777), 0);
       },
       [](const std::string& file) {
         return "directory \"" + file.substr(0, file.rfind('/') + 1) +
                "\" is writable by group or others";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ShmTestDir dir;
    const auto terminal = lifelikeTerminal(dir.path());
    Script holder(dir.path(), 7);
    ASSERT_EQ(holder.connect(), 0);
    if (c.prepare) c.prepare(dir);
    VelqoAsyncClient client(dir.path() + c.subdirectory, "t1", 7,
                            testsupport::shortClientTimings());
    testing::internal::CaptureStdout();
    client.init();
    const std::string logged = testing::internal::GetCapturedStdout();
    const std::string file = client.downQueuePath();
    // A directory that holds no down queue holds no terminal's queue either: both are said.
    const std::string up = client.upQueuePath();
    const std::string attach =
        *c.subdirectory == '\0'
            ? ""
            : "[WARN] no terminal's queue to attach to: \"" + up + "\": " + c.reason(up) + "\n";
    EXPECT_EQ(logged, attach + "[WARN] cannot create the down queue \"" + file +
                          "\": " + c.reason(file) + "\n");
    client.start();
    const auto begin = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    EXPECT_EQ(client.connect(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[WARN] connect: no down queue \"" + file +
                  "\" to hear the answer in: init() makes it (its [WARN] line says why when it "
                  "cannot), then connect()\n");
    EXPECT_GE(std::chrono::steady_clock::now() - begin,
              testsupport::shortClientTimings().connectWait);
    if (*c.subdirectory != '\0') {
      struct stat state {};
      EXPECT_NE(::stat(file.c_str(), &state), 0);
    }
    holder.order(1);
    EXPECT_TRUE(eventually([&] { return holder.heard(1); }));
    std::lock_guard lock(holder.mutex);
    EXPECT_EQ(holder.own, 1);
  }
}

}  // namespace
}  // namespace zirediru
