#include "trading/velqo_async_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "shm_queue/message_queue_reader.h"
#include "shm_queue/queue_file.h"
#include "shm_queue/queue_layout.h"
#include "shm_queue/ring_buffer.h"
#include "tests/support/child_process.h"
#include "tests/support/net_peer_process.h"
#include "tests/support/refused_threads.h"
#include "tests/support/shm_test_dir.h"
#include "tests/support/short_client_timings.h"
#include "tests/support/test_terminal.h"

namespace zirediru {
namespace {

using namespace std::chrono_literals;
using testsupport::TestTerminal;

constexpr std::uint64_t kSession = 4242;

ClientTimings shortTimings() { return testsupport::shortClientTimings(); }

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct Link {
  testsupport::ShmTestDir dir;
  std::unique_ptr<TestTerminal> terminal;
  std::unique_ptr<VelqoAsyncClient> client;

  explicit Link(bool semaphoreWait = false, ClientTimings timings = shortTimings()) {
    if (semaphoreWait) std::ofstream(dir.file("winsemaphore_flag_t1")).put('\n');
    terminal = std::make_unique<TestTerminal>(
        TestTerminal::Options{dir.path(), "t1", semaphoreWait, 256, 64});
    EXPECT_TRUE(terminal->start()) << terminal->error();
    client = std::make_unique<VelqoAsyncClient>(dir.path(), "t1", kSession, timings);
  }
  void connect() {
    client->init();
    client->start();
    ASSERT_EQ(client->connect(), 0);
  }
};

// The check runs between slices of the wait, with no lock of the client held (it may wait for
// the interpreter lock); true ends the wait at once, and the answer that follows changes
// nothing. A check that never says stop leaves the outcome as without one.
TEST(VelqoAsyncClientTest, ConnectWaitEndsWhenItsCheckSaysSo) {
  ClientTimings timings = shortTimings();
  timings.connectWait = 10s;
  Link link(false, timings);
  TestTerminal::Behaviour held;
  held.answerDelay = 1s;
  link.terminal->setBehaviour(held);
  link.client->init();
  link.client->start();
  int checks = 0;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(link.client->connect([&] { return ++checks == 3; }), -1);
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(checks, 3);
  EXPECT_LT(took, 900ms);
  std::this_thread::sleep_for(1500ms);  // the held answer arrives, and is dropped
  EXPECT_FALSE(link.client->connected());

  link.terminal->setBehaviour({});
  int calm = 0;
  EXPECT_EQ(link.client->connect([&] { return ++calm < 0; }), 0);
  EXPECT_TRUE(link.client->connected());
}

TEST(VelqoAsyncClientTest, ConcurrentConnectsTakeTurns) {
  Link link;
  link.client->init();
  link.client->start();
  std::vector<std::thread> callers;
  std::atomic<int> connected{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] { connected += link.client->connect() == 0; });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(connected, 4);
  EXPECT_EQ(link.terminal->countOf(10001), 1u);  // the later ones found it connected
}

TEST(VelqoAsyncClientTest, HandshakeOutcomes) {
  struct Case {
    const char* name;
    TestTerminal::Behaviour behaviour;
    std::int64_t expected;
    bool waitsFullTime;
  };
  TestTerminal::Behaviour wrongId, silent, kindZero, kindTwo, late, twice;
  wrongId.answerSessionId = kSession + 1;
  silent.answerConnect = false;
  kindZero.answerKind = 0;
  kindTwo.answerKind = 2;
  late.answerDelay = 1500ms;
  twice.secondAnswer = true;
  const Case cases[] = {
      {"answered", {}, 0, false},
      {"wrong session id", wrongId, -1, false},
      {"silence", silent, -1, true},
      {"answer of kind 0", kindZero, -1, true},
      {"answer of kind 2", kindTwo, -1, true},
      {"late answer", late, -1, true},
      {"second answer", twice, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Where the outcome is known before the wait ends, a long wait shows it did not run out,
    // with room for a busy machine.
    ClientTimings timings = shortTimings();
    if (!c.waitsFullTime) timings.connectWait = 10s;
    Link link(false, timings);
    link.terminal->setBehaviour(c.behaviour);
    link.client->init();
    link.client->start();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(link.client->connect(), c.expected);
    const auto took = std::chrono::steady_clock::now() - begin;
    if (c.waitsFullTime) {
      EXPECT_GE(took, 1000ms);
    } else {
      EXPECT_LT(took, 5s);
    }
    EXPECT_EQ(link.client->connected(), c.expected == 0);
    // The connect message: first sequence number, own session id and process id.
    ASSERT_TRUE(link.terminal->waitUntil([](const auto& e) { return !e.empty(); }));
    const auto first = link.terminal->received().front();
    EXPECT_EQ(first.header.type, 10001u);
    EXPECT_EQ(first.header.kind, 0);
    EXPECT_EQ(first.header.sequence, 1u);
    EXPECT_EQ(first.header.sessionId, kSession);
    _ConnectReq request;
    std::memcpy(&request, first.payload.data(), sizeof request);
    const std::int64_t sessionId = request.m_nSessionID;
    const std::int32_t pid = request.m_nPID;
    EXPECT_EQ(sessionId, static_cast<std::int64_t>(kSession));
    EXPECT_EQ(pid, ::getpid());
    if (c.expected == 0) {
      // Connected: no message, no sequence number.
      EXPECT_EQ(link.client->connect(), 0);
      EXPECT_EQ(link.terminal->countOf(10001), 1u);
    } else {
      // A failed connect used up its number.
      EXPECT_EQ(link.client->nextSeq(), 2u);
    }
  }
}

TEST(VelqoAsyncClientTest, ConnectIntoAFullRingGivesUpInTime) {
  Link link;
  TestTerminal::Behaviour stuck;
  stuck.reading = false;
  link.terminal->setBehaviour(stuck);
  link.client->init();
  link.client->start();
  link.terminal->settle();  // its read under way has ended
  const std::uint8_t byte = 0;
  while (link.client->writeUp(9999, &byte, 1, 0, 0, true)) {
  }
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(link.client->connect(), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);  // its wait, not a hang
}

TEST(VelqoAsyncClientTest, FileNamesFollowTheFlagFile) {
  for (const bool semaphoreWait : {false, true}) {
    SCOPED_TRACE(semaphoreWait);
    Link link(semaphoreWait);
    const std::string d = link.dir.path();
    const std::string prefix = semaphoreWait ? "queue_win_" : "queue_";
    EXPECT_EQ(link.client->waitType(), semaphoreWait ? 3 : 2);
    EXPECT_EQ(link.client->upQueuePath(), link.terminal->upQueuePath());
    EXPECT_EQ(link.client->upQueuePath(), d + "/up_" + prefix + "t1");
    EXPECT_EQ(link.client->downQueuePath(), d + "/down_" + prefix + "4242");
    EXPECT_EQ(link.client->lockDownPath(), d + "/lock_down_" + prefix + "4242");
    EXPECT_EQ(link.client->lockUpPath(), d + "/lock_up_" + prefix + "t1");
    link.connect();
    // The down queue took the up queue's geometry.
    EXPECT_EQ(link.client->entrySize(), 256u);
    EXPECT_EQ(link.client->entryCount(), 64u);
    struct stat state {};
    EXPECT_EQ(::stat(link.client->downQueuePath().c_str(), &state), 0);
    ASSERT_EQ(::stat(link.client->lockDownPath().c_str(), &state), 0);
    EXPECT_EQ(state.st_mode & 0777, 0600u);
  }
}

// Refused before anything is made: an empty directory would put the queues at the root.
TEST(VelqoAsyncClientTest, UnsafeQueueNameAndEmptyDirectoryAreRefused) {
  testsupport::ShmTestDir dir;
  struct Case {
    std::string directory;
    const char* name;
    const char* error;
  };
  const Case cases[] = {
      {dir.path(), "", "unsafe queue name: \"\""},
      {dir.path(), "../x", "unsafe queue name: \"../x\""},
      {dir.path(), "a/b", "unsafe queue name: \"a/b\""},
      {dir.path(), "..", "unsafe queue name: \"..\""},
      {"", "t1", "empty directory \"\": name the directory the terminal shares its queues in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory + " " + c.name);
    try {
      VelqoAsyncClient client(c.directory, c.name, 1);
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(LockFileTest, Codes) {
  testsupport::ShmTestDir dir;
  const std::string path = dir.file("lock_down_queue_7");
  std::ofstream(path) << "old contents";
  LockFile first(path, 10ms);
  EXPECT_EQ(LockFile("", 10ms).lock(50ms), LockFile::kNoName);
  ASSERT_EQ(first.lock(50ms), 0);
  struct stat state {};
  ASSERT_EQ(::stat(path.c_str(), &state), 0);
  EXPECT_EQ(state.st_size, 0);
  // Another holder in this very process is refused as well.
  LockFile second(path, 10ms);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(second.lock(60ms), LockFile::kHeldElsewhere);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 60ms);
  EXPECT_EQ(second.lastError(), "try_lock failed");
  EXPECT_TRUE(isLockHeldElsewhere(path));
  first.lock(0ms);  // locking again keeps it
  EXPECT_TRUE(first.held());
  EXPECT_EQ(LockFile(dir.file("missing/dir/lock"), 10ms).lock(10ms), LockFile::kSystemError);
  EXPECT_FALSE(isLockHeldElsewhere(dir.file("absent")));
}

TEST(VelqoAsyncClientTest, ConnectedClientHoldsItsSessionLock) {
  Link link;
  link.connect();
  LockFile second(link.client->lockDownPath(), 10ms);
  EXPECT_EQ(second.lock(10ms), LockFile::kHeldElsewhere);
}

TEST(VelqoAsyncClientTest, LockTakenElsewhereOnlyWarns) {
  Link link;
  LockFile other(link.client->lockDownPath(), 10ms);
  ASSERT_EQ(other.lock(10ms), 0);
  link.client->init();
  link.client->start();
  testing::internal::CaptureStdout();
  EXPECT_EQ(link.client->connect(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[WARN] connected but lock failed:-57!\n");
}

TEST(VelqoAsyncClientTest, AnsweredHeartbeatsNeverProbeTheLock) {
  // A heartbeat is outstanding until answered, and the watch hears an answer in time only when it
  // comes before the next heartbeat is due: the interval is the time the terminal has to answer,
  // long enough here for a terminal thread that a busy machine keeps waiting. The connect is
  // answered too, so its long wait costs nothing.
  ClientTimings timings = shortTimings();
  timings.connectWait = 10s;
  timings.heartbeatInterval = 500ms;
  Link link(false, timings);
  std::atomic<int> lost{0};
  link.client->onDisconnected.bind([&] { ++lost; });
  link.connect();
  // Released at once: only the heartbeat watch could find out, and only when unanswered.
  link.terminal->releaseLock();
  // Watched for five heartbeats, one more than the watch lets go unanswered, or until it gives up.
  std::size_t most = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 30s && lost.load() == 0 &&
         link.terminal->countOf(10005) < 5) {
    most = std::max(most, link.client->outstandingHeartbeats());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(most, 1u);
  EXPECT_GE(link.terminal->countOf(10005), 5u);
  EXPECT_EQ(lost.load(), 0);
  EXPECT_TRUE(link.client->connected());
}

TEST(VelqoAsyncClientTest, ClientAnswersTheTerminalsHeartbeat) {
  Link link;
  link.connect();
  ASSERT_TRUE(link.terminal->sendHeartbeat(77));
  EXPECT_TRUE(link.terminal->waitUntil([](const auto& entries) {
    for (const auto& e : entries) {
      if (e.header.type == 10006 && e.header.sequence == 77 && e.header.kind == 1) return true;
    }
    return false;
  }));
}

TEST(VelqoAsyncClientTest, SilentTerminalHoldingItsLockIsKept) {
  Link link;
  std::atomic<int> lost{0};
  link.client->onDisconnected.bind([&] { ++lost; });
  link.connect();
  TestTerminal::Behaviour silent;
  silent.answerHeartbeats = false;
  link.terminal->setBehaviour(silent);
  EXPECT_TRUE(eventually([&] { return link.terminal->countOf(10005) >= 12; }));
  EXPECT_EQ(lost.load(), 0);
  EXPECT_TRUE(link.client->connected());
}

TEST(VelqoAsyncClientTest, SilentTerminalWithoutLockIsGivenUpOnce) {
  Link link;
  std::atomic<int> lost{0};
  link.client->onDisconnected.bind([&] { ++lost; });
  // Silent and unlocked from the connect on: a heartbeat answered before the silence began
  // would add to the count.
  TestTerminal::Behaviour silent;
  silent.answerHeartbeats = false;
  link.terminal->setBehaviour(silent);
  link.terminal->releaseLock();
  link.connect();
  ASSERT_TRUE(eventually([&] { return lost.load() == 1; }));
  // Four heartbeats went unanswered; the fifth idle step gave the terminal up and sent nothing.
  // The terminal reads the last of them in its own time.
  EXPECT_TRUE(eventually([&] { return link.terminal->countOf(10005) >= 4; }));
  EXPECT_FALSE(link.client->connected());
  EXPECT_FALSE(link.client->upQueueOpen());
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(lost.load(), 1);
  EXPECT_EQ(link.terminal->countOf(10005), 4u);
  struct stat state {};
  EXPECT_EQ(::stat(link.terminal->upQueuePath().c_str(), &state), 0);
  EXPECT_EQ(::stat(link.terminal->lockUpPath().c_str(), &state), 0);
  // A connect attaches afresh to the queue a terminal serves: this one still does.
  link.terminal->setBehaviour({});
  EXPECT_EQ(link.client->connect(), 0);
  EXPECT_EQ(link.terminal->countOf(10001), 2u);
}

// A terminal that ends and starts anew under a connected client: nothing of the client's keeps
// it from replacing its queue file, the client finds the new file (without waiting for its
// heartbeats to go unanswered), and a connect alone is answered by the new terminal.
TEST(VelqoAsyncClientTest, TerminalStartedAnewIsFoundAndConnectedAgain) {
  std::atomic<int> lost{0};
  Link link;
  link.client->onDisconnected.bind([&] { ++lost; });
  link.connect();
  const TestTerminal::Options options{link.dir.path(), "t1", false, 256, 64};
  for (int round = 1; round <= 3; ++round) {
    link.terminal.reset();  // its lock and its hold on the session's file go with it
    link.terminal = std::make_unique<TestTerminal>(options);
    ASSERT_TRUE(link.terminal->start()) << link.terminal->error();
    ASSERT_TRUE(eventually([&] { return lost.load() == round; }));
    EXPECT_EQ(link.client->connect(), 0);
    EXPECT_EQ(link.terminal->countOf(10001), 1u);
  }
}

// A client made while no terminal runs, or while the terminal is still making its queue file:
// its init says which, and its connect does not say it again; the terminal that starts, or
// finishes, during the wait of a connect is attached to and answers it. A file being made is
// never taken for a broken one.
TEST(VelqoAsyncClientTest, ConnectAttachesToATerminalThatStartsDuringItsWait) {
  enum class Made { kNothing, kEmpty, kSized, kFormattedButItsTag };
  const std::string missing = std::strerror(ENOENT);
  const std::string beingMade = base::ringbuffer::kBeingMade;
  const struct {
    const char* what;
    Made made;
    const std::string& said;
  } kCases[] = {
      {"no file", Made::kNothing, missing},
      {"made, still empty", Made::kEmpty, beingMade},
      {"sized, nothing written yet", Made::kSized, beingMade},
      {"formatted but for its header tag, written last", Made::kFormattedButItsTag, beingMade},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    testsupport::ShmTestDir dir;
    const std::string path = dir.path() + "/up_queue_t1";
    const std::uint64_t size = *base::ringbuffer::RingBuffer::ringSize(256, 64, 2);
    switch (c.made) {
      case Made::kNothing:
        break;
      case Made::kEmpty:
      case Made::kSized:
        ::close(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600));
        if (c.made == Made::kSized) {
          ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
        }
        break;
      case Made::kFormattedButItsTag: {
        {
          base::ipmq::DisposableReader maker(256, 64, 1, 0, 2);
          ASSERT_TRUE(maker.create(path)) << maker.lastError();
        }
        const int fd = ::open(path.c_str(), O_WRONLY);
        const std::uint64_t zero = 0;
        ASSERT_EQ(::pwrite(fd, &zero, sizeof zero, 0), static_cast<ssize_t>(sizeof zero));
        ::close(fd);
        break;
      }
    }
    ClientTimings timings = shortTimings();
    timings.connectWait = 30s;  // ends with the answer
    VelqoAsyncClient client(dir.path(), "t1", kSession, timings);
    testing::internal::CaptureStdout();
    client.init();
    client.start();
    auto connected = std::async(std::launch::async, [&] { return client.connect(); });
    std::this_thread::sleep_for(100ms);  // the connect looks for the queue meanwhile
    // The test terminal makes its file anew at the name: the one left half made, unheld, goes.
    TestTerminal terminal({dir.path(), "t1", false, 256, 64});
    ASSERT_TRUE(terminal.start()) << terminal.error();
    EXPECT_EQ(connected.get(), 0);
    // Said once by init; a look that meets the terminal's own making of the file (gone, then
    // made) says that once more.
    const std::string prefix = "[WARN] no terminal's queue to attach to: \"" + path + "\": ";
    std::istringstream logged(testing::internal::GetCapturedStdout());
    std::string line;
    ASSERT_TRUE(std::getline(logged, line));
    EXPECT_EQ(line, prefix + c.said);
    while (std::getline(logged, line)) {
      EXPECT_TRUE(line == prefix + missing || line == prefix + beingMade) << line;
    }
    EXPECT_EQ(terminal.countOf(10001), 1u);
  }
}

// A client whose folder is missing says so once, naming the folder: its init makes the folder
// for the down queue, and the queue file that every look after misses is the same fault.
TEST(VelqoAsyncClientTest, MissingFolderIsSaidOnce) {
  testsupport::ShmTestDir dir;
  const std::string folder = dir.path() + "/missing/";
  ClientTimings timings = shortTimings();
  timings.connectWait = 200ms;
  VelqoAsyncClient client(folder + "queues", "t1", kSession, timings);
  testing::internal::CaptureStdout();
  client.init();
  client.start();
  EXPECT_EQ(client.connect(), -1);
  EXPECT_EQ(client.connect(), -1);
  client.init();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[WARN] no terminal's queue to attach to: \"" + folder + "queues/up_queue_t1\": \"" +
                folder + "\": " + std::strerror(ENOENT) + "\n");
}

TEST(VelqoAsyncClientTest, TerminalProcessThatEndsIsGivenUpOnce) {
  testsupport::ShmTestDir dir;
  auto terminal = std::make_unique<testsupport::NetPeerProcess>(
      TESORA_TEST_TERMINAL_PROGRAM, std::vector<std::string>{dir.path(), "t1"},
      dir.file("terminal.log"), true);
  const auto ready = terminal->waitFirstLine();
  ASSERT_TRUE(ready && ready->rfind("ready ", 0) == 0) << terminal->log();
  VelqoAsyncClient client(dir.path(), "t1", kSession, shortTimings());
  std::atomic<int> lost{0};
  client.onDisconnected.bind([&] { ++lost; });
  client.init();
  client.start();
  ASSERT_EQ(client.connect(), 0);
  std::this_thread::sleep_for(100ms);  // heartbeats answered meanwhile
  EXPECT_EQ(lost.load(), 0);
  terminal.reset();  // ended by a signal: its lock goes with it
  EXPECT_TRUE(eventually([&] { return lost.load() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lost.load(), 1);
  EXPECT_FALSE(client.connected());
}

TEST(VelqoAsyncClientTest, PeerLossFreesAWriterOnAFullRing) {
  std::atomic<int> lost{0};  // before the link: its callback uses it until the link goes
  Link link;
  link.client->onDisconnected.bind([&] { ++lost; });
  link.connect();
  TestTerminal::Behaviour stuck;
  stuck.reading = false;
  link.terminal->setBehaviour(stuck);
  link.terminal->settle();  // its read under way has ended
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    const std::uint8_t byte = 0;
    while (link.client->writeUp(9999, &byte, 1, 0, 0)) ++written;
    done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done.load());
  link.terminal->releaseLock();
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  writer.join();
  // The loss frees the writer first and is reported after.
  EXPECT_TRUE(eventually([&] { return lost.load() == 1; }));
  EXPECT_LE(written.load(), 64);
}

// A terminal that met a cut first stops serving but keeps its lock; the client's own accesses
// (the cursors, the first entries) lie before the cut and fault nothing. Its heartbeat step
// finds the cut by the file's size: onDisconnected once, and a request waiting for room in the
// full up queue fails as one made after the loss.
TEST(VelqoAsyncClientTest, ACutTheClientNeverTouchesIsFoundByItsHeartbeat) {
  for (const bool cutUp : {true, false}) {
    SCOPED_TRACE(cutUp ? "up queue cut" : "down queue cut");
    ClientTimings timings = shortTimings();
    timings.heartbeatInterval = 100ms;
    Link link(false, timings);
    std::atomic<int> lost{0};
    link.client->onDisconnected.bind([&] { ++lost; });
    std::promise<_OrderStockResp> answered;
    link.client->onOrderStockResp.bind(
        [&](std::uint64_t, const _OrderStockResp& answer) { answered.set_value(answer); });
    link.connect();
    TestTerminal::Behaviour stuck;
    stuck.reading = false;
    link.terminal->setBehaviour(stuck);
    link.terminal->settle();  // its read under way has ended
    const std::uint8_t byte = 0;
    int filled = 0;
    while (link.client->writeUp(9999, &byte, 1, 0, 0, true)) ++filled;
    ASSERT_GT(filled, 0);
    _OrderStockReq request{};
    request.m_nAccountType = 2;
    std::strcpy(request.m_strAccountID, "acct-7");
    std::atomic<bool> done{false};
    std::uint64_t returned = 0;
    std::thread requester([&] {
      returned = link.client->orderStockWithSeq(77, &request);
      done = true;
    });
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(done.load());
    EXPECT_EQ(lost.load(), 0);
    // Slots 0 to 31 of the 64 stay: what the client read or wrote since connecting lies there.
    const std::string path = cutUp ? link.client->upQueuePath() : link.client->downQueuePath();
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(::truncate(path.c_str(), 3 * 4096), 0);
    const bool found = eventually([&] { return lost.load() == 1; }, 3s);
    EXPECT_TRUE(found);
    // Ten heartbeat steps at most.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10 * timings.heartbeatInterval);
    if (!found) link.terminal->releaseLock();  // the test fails; the lock's way frees the request
    requester.join();
    EXPECT_EQ(returned, 77u);
    auto answer = answered.get_future();
    ASSERT_EQ(answer.wait_for(2s), std::future_status::ready);
    const _OrderStockResp got = answer.get();
    const std::int64_t orderId = got.m_nOrderID;  // packed: read, not referred to
    const std::int32_t accountType = got.m_nAccountType;
    EXPECT_EQ(orderId, -1);
    EXPECT_EQ(accountType, 2);
    EXPECT_STREQ(got.m_strAccountID, "acct-7");
    EXPECT_FALSE(link.client->connected());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(lost.load(), 1);
  }
}

// Request threads keep the up channel between requests; one the client has let go must not
// keep the terminal from replacing its queue file, however long such a thread lives on.
TEST(VelqoAsyncClientTest, ChannelLetGoLeavesTheFileFreeInThreadsThatWroteThroughIt) {
  enum class LetGo { kPeerLost, kClientDestroyed };
  for (const LetGo how : {LetGo::kPeerLost, LetGo::kClientDestroyed}) {
    SCOPED_TRACE(how == LetGo::kPeerLost ? "peer lost" : "client destroyed");
    Link link;
    link.connect();
    const std::string upQueue = link.terminal->upQueuePath();
    std::promise<void> wrote, finish;
    std::thread writer([&] {
      const std::uint8_t byte = 0;
      EXPECT_TRUE(link.client->writeUp(9999, &byte, 1, 0, 0));
      wrote.set_value();
      finish.get_future().wait();
    });
    wrote.get_future().wait();
    if (how == LetGo::kPeerLost) {
      std::atomic<int> lost{0};
      link.client->onDisconnected.bind([&] { ++lost; });
      link.terminal->releaseLock();
      TestTerminal::Behaviour silent;
      silent.answerHeartbeats = false;
      link.terminal->setBehaviour(silent);
      EXPECT_TRUE(eventually([&] { return lost.load() == 1; }));
      link.client->stop();
    } else {
      link.client.reset();
    }
    link.terminal.reset();
    std::string why;
    EXPECT_TRUE(base::ringbuffer::removeUnheldQueueFile(upQueue, &why)) << why;
    finish.set_value();
    writer.join();
  }
}

TEST(VelqoAsyncClientTest, StopAndStartInAnyOrder) {
  Link link;
  std::atomic<int> pushes{0};
  link.client->onStockAsset.bind([&](const _StockAsset&) { ++pushes; });
  link.client->stop();  // without start
  link.client->stop();
  link.connect();
  link.client->start();  // running: nothing
  link.client->stop();
  link.client->stop();
  link.client->start();
  EXPECT_TRUE(link.client->connected());
  _StockAsset asset{};
  ASSERT_TRUE(link.terminal->send(30001, 2, 0, &asset, sizeof asset));
  EXPECT_TRUE(eventually([&] { return pushes.load() == 1; }));
  link.client->stop();
  // Destroyed while running.
  link.client->start();
  link.client.reset();
}

// stop() in a loop on one thread and start() in a loop on another: whatever order they meet in,
// the client ends running or stopped, and a start afterwards gives a client whose threads run
// and whose order is heard, by its reply or its time-out.
TEST(VelqoAsyncClientTest, StopAndStartOnTwoThreadsEndRunningOrStopped) {
  std::mutex mutex;
  std::set<std::uint64_t> heard;
  Link link;
  link.client->onOrderStockResp.bind([&](std::uint64_t seq, const _OrderStockResp&) {
    std::lock_guard lock(mutex);
    heard.insert(seq);
  });
  link.connect();
  TestTerminal::Behaviour replying;
  replying.autoReply = true;
  link.terminal->setBehaviour(replying);
  link.client->setTimeout(1000);
  // The one refusal a start may give: a thread the stop left has not ended in time.
  const auto started = [&] {
    try {
      link.client->start();
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const auto end = std::chrono::steady_clock::now() + 500ms;
    std::thread stops([&] {
      while (std::chrono::steady_clock::now() < end) link.client->stop();
    });
    std::thread starts([&] {
      while (std::chrono::steady_clock::now() < end) started();
    });
    stops.join();
    starts.join();
    ASSERT_TRUE(eventually(started));
    EXPECT_TRUE(link.client->running());
    EXPECT_FALSE(link.client->threadsEnded());
    const std::uint64_t seq = link.client->nextSeq();
    const _OrderStockReq order{};
    ASSERT_EQ(link.client->orderStockWithSeq(seq, &order), seq);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return heard.count(seq) == 1;
    }));
  }
}

TEST(VelqoAsyncClientTest, DestroyedWithTimersAndWorkPending) {
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running);
    Link link;
    std::atomic<int> calls{0};
    link.client->onStockAsset.bind([&](const _StockAsset&) { ++calls; });
    link.connect();
    link.client->setTimeout(10000);
    link.client->registry().registerRequest(11, 5);
    if (!running) link.client->stop();
    // Work queued on a stopped I/O service is dropped uncalled.
    link.client->invokeLater(link.client->onStockAsset, _StockAsset{});
    link.client.reset();
    EXPECT_LE(calls.load(), running ? 1 : 0);
  }
}

TEST(VelqoAsyncClientTest, StopInsideACallbackDoesNotJoinItself) {
  Link link;
  std::atomic<int> calls{0};
  link.client->onStockAsset.bind([&](const _StockAsset&) {
    link.client->stop();
    ++calls;
  });
  link.connect();
  _StockAsset asset{};
  ASSERT_TRUE(link.terminal->send(30001, 2, 0, &asset, sizeof asset));
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  // The thread ends a moment after the callback has counted; start waits only kStopWait for it.
  ASSERT_TRUE(eventually([&] { return link.client->threadsEnded(); }));
  link.client->start();
  ASSERT_TRUE(link.terminal->send(30001, 2, 0, &asset, sizeof asset));
  EXPECT_TRUE(eventually([&] { return calls.load() == 2; }));
}

// A callback that holds the client's callback thread until the test lets it go.
class HeldCallback {
 public:
  void operator()() {
    std::unique_lock lock(mutex_);
    inside_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  bool waitInside() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return inside_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool inside_ = false;
  bool released_ = false;
};

// A callback that blocks keeps neither stop nor a request waiting for room: the stop ends the
// wait (the order hears its neutral reply once the client runs again) and returns; start
// refuses while the callback's thread is still inside it, and joins it once it has returned.
TEST(VelqoAsyncClientTest, StopEndsWaitsForRoomAndReturnsWhileACallbackBlocks) {
  // Before the link: its callbacks use them until it goes.
  HeldCallback held;
  std::atomic<std::int64_t> orderId{0};
  Link link;
  link.client->onStockAsset.bind([&](const _StockAsset&) { held(); });
  link.client->onOrderStockResp.bind(
      [&](std::uint64_t, const _OrderStockResp& answer) { orderId = answer.m_nOrderID; });
  link.connect();
  TestTerminal::Behaviour stuck;
  stuck.reading = false;
  link.terminal->setBehaviour(stuck);
  link.terminal->settle();
  _StockAsset asset{};
  ASSERT_TRUE(link.terminal->send(30001, 2, 0, &asset, sizeof asset));
  ASSERT_TRUE(held.waitInside());
  // Orders until one waits for room in the unread queue, then stop.
  std::atomic<bool> ordered{false};
  std::thread orders([&] {
    const _OrderStockReq order{};
    for (int i = 0; i < 1000; ++i) link.client->orderStockWithSeq(link.client->nextSeq(), &order);
    ordered = true;
  });
  ASSERT_TRUE(eventually([&] {
    const auto up = link.terminal->upState();
    return up.unread >= static_cast<std::int64_t>(up.capacity);
  }));
  const auto began = std::chrono::steady_clock::now();
  link.client->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_TRUE(eventually([&] { return ordered.load(); }));
  orders.join();
  EXPECT_FALSE(link.client->threadsEnded());
  EXPECT_THROW(link.client->start(), std::runtime_error);
  held.release();
  // The held thread ends a moment after its callback returns; start waits only kStopWait for it.
  ASSERT_TRUE(eventually([&] { return link.client->threadsEnded(); }));
  link.client->start();
  EXPECT_TRUE(eventually([&] { return orderId.load() == -1; }));
}

// Every push type reaches its own callback with the record's exact bytes.
template <typename Record>
void expectPushDelivered(Link& link, PushSlot<Record>& slot, std::uint32_t type) {
  SCOPED_TRACE(type);
  Record sent;
  auto* bytes = reinterpret_cast<std::uint8_t*>(&sent);
  for (std::size_t i = 0; i < sizeof sent; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + type);
  std::vector<Record> got;
  std::mutex mutex;
  slot.bind([&](const Record& r) {
    std::lock_guard lock(mutex);
    got.push_back(r);
  });
  ASSERT_TRUE(link.terminal->send(type, 2, 0, &sent, sizeof sent));
  // The same type as a reply goes elsewhere.
  ASSERT_TRUE(link.terminal->send(type, 1, 9, &sent, sizeof sent));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !got.empty();
  }));
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(mutex);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::memcmp(&got[0], &sent, sizeof sent), 0);
  slot.clear();
}

TEST(VelqoAsyncClientTest, PushesReachTheirCallbacks) {
  Link link;
  link.connect();
  expectPushDelivered(link, link.client->onOrderError, 3005);
  expectPushDelivered(link, link.client->onCancelError, 3006);
  expectPushDelivered(link, link.client->onUpdateAccountStatus, 10007);
  expectPushDelivered(link, link.client->onStockAsset, 30001);
  expectPushDelivered(link, link.client->onStockOrder, 30002);
  expectPushDelivered(link, link.client->onStockTrade, 30003);
  expectPushDelivered(link, link.client->onStockPosition, 30004);
  expectPushDelivered(link, link.client->onProductNetValue, 30037);
}

TEST(VelqoAsyncClientTest, NothingButTheConnectAnswerPassesBeforeConnect) {
  Link link;
  std::atomic<int> pushes{0};
  link.client->onStockAsset.bind([&](const _StockAsset&) { ++pushes; });
  TestTerminal::Behaviour kindZero;
  kindZero.answerKind = 0;
  link.terminal->setBehaviour(kindZero);
  link.client->init();
  link.client->start();
  EXPECT_EQ(link.client->connect(), -1);
  _StockAsset asset{};
  ASSERT_TRUE(link.terminal->send(30001, 2, 0, &asset, sizeof asset));
  ASSERT_TRUE(link.terminal->sendHeartbeat(5));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pushes.load(), 0);
  EXPECT_EQ(link.terminal->countOf(10006), 0u);
}

TEST(VelqoAsyncClientTest, TimersArmedBeforeStopFireAfterTheNextStart) {
  HeldCallback held;
  Link link;
  // The callback thread is held in a callback while the timer is armed and the client stopped,
  // so the timer cannot fire before the stop however slowly the stop runs.
  link.client->onStockAsset.bind([&](const _StockAsset&) { held(); });
  link.connect();
  link.client->setTimeout(30);
  link.client->setTimeout(0);  // ignored
  _StockAsset asset{};
  ASSERT_TRUE(link.terminal->send(30001, 2, 0, &asset, sizeof asset));
  ASSERT_TRUE(held.waitInside());
  link.client->registry().registerRequest(7, 3);
  link.client->stop();
  std::this_thread::sleep_for(80ms);  // the time-out is due while the client is stopped
  held.release();
  ASSERT_TRUE(eventually([&] { return link.client->threadsEnded(); }));
  EXPECT_EQ(link.client->registry().lookup(7), 3);
  link.client->start();  // a new processor; the timer reaches it through the client
  EXPECT_TRUE(eventually([&] { return link.client->registry().lookup(7) == 0; }));
  EXPECT_EQ(link.client->registry().timerCount(), 0u);
}

// What the client's order callback heard, per seq: the order id of each reply.
class HeardOrders {
 public:
  explicit HeardOrders(VelqoAsyncClient& client) {
    client.onOrderStockResp.bind([this](std::uint64_t seq, const _OrderStockResp& reply) {
      std::lock_guard lock(mutex_);
      heard_[seq].push_back(std::int64_t{reply.m_nOrderID});  // packed: read, not referred to
    });
  }
  // Places an order and returns its seq.
  static std::uint64_t order(VelqoAsyncClient& client) {
    const std::uint64_t seq = client.nextSeq();
    const _OrderStockReq request{};
    EXPECT_EQ(client.orderStockWithSeq(seq, &request), seq);
    return seq;
  }
  // The first order id heard for seq, waited for; nullopt when none came.
  std::optional<std::int64_t> first(std::uint64_t seq) {
    std::optional<std::int64_t> id;
    eventually([&] {
      std::lock_guard lock(mutex_);
      const auto it = heard_.find(seq);
      if (it != heard_.end()) id = it->second.front();
      return id.has_value();
    });
    return id;
  }

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, std::vector<std::int64_t>> heard_;
};

TestTerminal::Behaviour lifelike() {
  TestTerminal::Behaviour behaviour;
  behaviour.autoReply = behaviour.lifelike = true;
  return behaviour;
}

// The script's usual re-init, round after round on a connected client: its down queue, the
// connection and the session's lock are kept, so connect answers at once without asking and
// every order is answered; nothing is said.
TEST(VelqoAsyncClientTest, ReinitOfAStoppedClientKeepsItsLink) {
  Link link;
  HeardOrders heard(*link.client);
  link.terminal->setBehaviour(lifelike());
  link.connect();
  link.client->setTimeout(60000);
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE(round);
    testing::internal::CaptureStdout();
    link.client->stop();
    link.client->init();
    link.client->start();
    EXPECT_EQ(link.client->connect(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const auto orderId = heard.first(HeardOrders::order(*link.client));
    ASSERT_TRUE(orderId.has_value());
    EXPECT_GT(*orderId, 0);
  }
  EXPECT_EQ(link.terminal->countOf(10001), 1u);
}

// Whatever order a script calls init, start, stop and connect in, and whatever becomes of the
// terminal meanwhile, the last connect says 0 only when a terminal answered through the down
// queue the running client reads; otherwise -1 after its wait, with the line that says what to
// do. Inside onDisconnected, on the reader thread, which alone could hear the answer, it says
// -1 at once, with the line once per call of onDisconnected however often it is tried there; a
// connect on a thread that onDisconnected waits for hears nothing either, and says why, while
// one on a thread that onDisconnected leaves running is answered; once onDisconnected has
// returned, a connect that hears nothing for another reason says nothing of the reader. An order
// placed on the client, started, is answered exactly when it is connected, and hears the neutral
// value otherwise.
TEST(VelqoAsyncClientTest, EveryCallOrderConnectsOnlyThroughADownQueueItReads) {
  const std::string notRunning =
      "[WARN] connect: the client is not running: start() it, then connect()\n";
  const std::string onReader =
      "[WARN] connect: called on the client's reader thread (in onDisconnected), which cannot "
      "hear the answer while it waits: connect() from another thread and return from "
      "onDisconnected\n";
  const std::string readerInside =
      "[WARN] connect: the client's reader thread was inside onDisconnected for the whole "
      "wait, so it could not have heard an answer: connect() from another thread and return "
      "from onDisconnected\n";
  // The connects of one call of onDisconnected in a loop ('M').
  constexpr int kTries = 1000;
  struct Case {
    // I init, S start, P stop, C connect; K the terminal is killed (its lock goes, its files
    // stay), T a terminal starts anew. The reader finds the terminal lost, and its next call of
    // onDisconnected: L connects; M connects kTries times; W starts a thread that connects and
    // waits for it; A starts a thread that connects and returns. The letter waits for that
    // call's connects. The last connect is judged.
    const char* calls;
    std::int64_t result;
    // What it says: '-' not running, 'D' no down queue, 'R' on the reader, 'W' the reader
    // inside onDisconnected all along.
    const char* line;
    unsigned asked;  // connect messages the terminal running at the end received
    bool served;     // connected once started
  };
  const Case cases[] = {
      {"C", -1, "-", 0, false},     {"IC", -1, "-", 0, false},      {"SC", -1, "D", 0, false},
      {"ISC", 0, "", 1, true},      {"SIC", 0, "", 1, true},        {"ISPC", -1, "-", 0, false},
      {"ISCPC", -1, "-", 1, true},  {"ISCPSC", 0, "", 1, true},     {"ISCPISC", 0, "", 1, true},
      {"ISCPIC", -1, "-", 1, true}, {"ISCIC", 0, "", 1, true},      {"ISCISC", 0, "", 1, true},
      {"IISC", 0, "", 1, true},     {"ISIC", 0, "", 1, true},       {"SPISC", 0, "", 1, true},
      {"SCIC", 0, "", 1, true},     {"ISCPPIISSC", 0, "", 1, true}, {"ISCKC", -1, "", 0, false},
      {"ISCKCTC", 0, "", 1, true},  {"ISCKL", -1, "R", 0, false},   {"ISCTL", -1, "R", 0, false},
      {"ISCTLC", 0, "", 1, true},   {"ISCTM", -1, "R", 0, false},   {"ISCTMCTM", -1, "R", 0, false},
      {"ISCKM", -1, "R", 0, false}, {"ISCTW", -1, "W", 1, false},   {"ISCTWC", 0, "", 2, true},
      {"ISCKW", -1, "W", 0, false}, {"ISCTA", 0, "", 1, true},      {"ISCKWC", -1, "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calls);
    // Per call of onDisconnected: what its connects returned and said, how long they took, and
    // whether they ran where they should.
    struct Loss {
      char way = 0;
      bool done = false;
      std::int64_t result = 1;
      std::string said;
      std::chrono::steady_clock::duration took{};
      // L, M: the connects ran on the client's reader; W, A: onDisconnected did, and the
      // connect on a thread of the script's.
      bool placed = false;
      std::jthread connecter;  // A's, joined by the letter
    };
    std::mutex lossMutex;
    std::vector<Loss> losses;
    for (const char* call = c.calls; *call != '\0'; ++call) {
      if (std::strchr("LMWA", *call) != nullptr) losses.emplace_back().way = *call;
    }
    std::size_t calls = 0;  // of onDisconnected; the callback's own
    ClientTimings timings = shortTimings();
    // A -1 on the reader comes at once: a wait that cannot run out meanwhile shows it. One on
    // another thread waits out the whole of the short wait.
    if (std::strpbrk(c.calls, "LM") != nullptr) timings.connectWait = 10s;
    Link link(false, timings);
    HeardOrders heard(*link.client);
    link.terminal->setBehaviour(lifelike());
    const auto finish = [&](Loss& loss, bool placed, std::int64_t result, std::string said,
                            std::chrono::steady_clock::time_point begin) {
      std::lock_guard lock(lossMutex);
      loss.took = std::chrono::steady_clock::now() - begin;
      loss.placed = placed;
      loss.result = result;
      loss.said = std::move(said);
      loss.done = true;
    };
    if (!losses.empty()) {
      link.client->onDisconnected.bind([&] {
        if (calls == losses.size()) return;
        Loss& loss = losses[calls++];
        const bool onReader = link.client->isOwnThread();
        testing::internal::CaptureStdout();
        const auto begin = std::chrono::steady_clock::now();
        switch (loss.way) {
          case 'L':
          case 'M': {
            std::int64_t result = -1;  // unless one of them returns anything else
            for (int i = 0; i < (loss.way == 'M' ? kTries : 1); ++i) {
              const std::int64_t returned = link.client->connect();
              if (returned != -1) result = returned;
            }
            finish(loss, onReader, result, testing::internal::GetCapturedStdout(), begin);
            break;
          }
          case 'W':
          case 'A': {
            std::jthread connecter([&, onReader, begin] {
              const bool placed = onReader && !link.client->isOwnThread();
              const std::int64_t result = link.client->connect();
              finish(loss, placed, result, testing::internal::GetCapturedStdout(), begin);
            });
            if (loss.way == 'W') {
              connecter.join();
            } else {
              std::lock_guard lock(lossMutex);
              loss.connecter = std::move(connecter);
            }
            break;
          }
        }
      });
    }
    std::int64_t last = 1;
    std::string said;
    std::size_t lossesJudged = 0;
    for (const char* call = c.calls; *call != '\0'; ++call) {
      switch (*call) {
        case 'I':
          link.client->init();
          break;
        case 'S':
          link.client->start();
          break;
        case 'P':
          link.client->stop();
          break;
        case 'C':
          testing::internal::CaptureStdout();
          last = link.client->connect();
          said = testing::internal::GetCapturedStdout();
          break;
        case 'K':
          link.terminal.reset();
          break;
        case 'T':
          link.terminal.reset();
          link.terminal = std::make_unique<TestTerminal>(
              TestTerminal::Options{link.dir.path(), "t1", false, 256, 64});
          ASSERT_TRUE(link.terminal->start()) << link.terminal->error();
          link.terminal->setBehaviour(lifelike());
          break;
        case 'L':
        case 'M':
        case 'W':
        case 'A': {
          Loss& loss = losses[lossesJudged++];
          // Past its wait, for a connect that waits: what it says must show.
          ASSERT_TRUE(eventually(
              [&] {
                std::lock_guard lock(lossMutex);
                return loss.done;
              },
              20s));
          std::jthread connecter;
          {
            std::lock_guard lock(lossMutex);
            connecter = std::move(loss.connecter);
          }
          EXPECT_TRUE(loss.placed);
          if (*call == 'W') {
            EXPECT_GE(loss.took, timings.connectWait);
          } else if (*call != 'A') {
            EXPECT_LT(loss.took, 5s);
          }
          if (*call == 'A') {
            EXPECT_EQ(loss.result, 0);
            EXPECT_EQ(loss.said, "");
          } else {
            EXPECT_EQ(loss.result, -1);
            EXPECT_EQ(loss.said, *call == 'W' ? readerInside : onReader);
          }
          last = loss.result;
          said = loss.said;
          break;
        }
      }
    }
    EXPECT_EQ(last, c.result);
    const std::string line = *c.line == '-'   ? notRunning
                             : *c.line == 'R' ? onReader
                             : *c.line == 'W' ? readerInside
                             : *c.line == 'D' ? "[WARN] connect: no down queue \"" +
                                                    link.client->downQueuePath() +
                                                    "\" to hear the answer in: init() makes it "
                                                    "(its [WARN] line says why when it cannot), "
                                                    "then connect()\n"
                                              : "";
    EXPECT_EQ(said, line);
    EXPECT_EQ(link.client->connected(), c.served);
    link.client->start();
    const auto orderId = heard.first(HeardOrders::order(*link.client));
    ASSERT_TRUE(orderId.has_value());
    if (c.served) {
      EXPECT_GT(*orderId, 0);
    } else {
      EXPECT_EQ(*orderId, -1);  // as when not connected
    }
    EXPECT_EQ(link.terminal ? link.terminal->countOf(10001) : 0u, c.asked);
  }
}

// A stopped client whose link cannot go on finds it at init: onDisconnected once. A down queue
// that cannot go on (cut short, or of a geometry a terminal started anew no longer asks for) is
// made anew: its lock is let go so that the terminal lets go of the session's file, and an
// order still waiting for its answer through the old queue hears its neutral value at the next
// start. A terminal started anew with the same geometry finds the queue kept. Each way connect
// asks the terminal, is answered, and orders are served.
TEST(VelqoAsyncClientTest, ReinitReplacesADownQueueThatCannotGoOn) {
  struct Case {
    const char* name;
    std::uint64_t entrySize;  // of a terminal started anew while the client is stopped; 0 none
    bool cut;                 // the down queue is cut short while the client is stopped
    bool dropped;             // init makes a new down queue
  };
  const Case cases[] = {
      {"down queue cut short", 0, true, true},
      {"terminal anew, other geometry", 512, false, true},
      {"terminal anew, same geometry", 256, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> lost{0};
    ClientTimings timings = shortTimings();
    // The terminal lets go of the session's file at its next look after the lock is let go;
    // init waits for it at most this long.
    timings.createAttempts = 1000;
    Link link(false, timings);
    HeardOrders heard(*link.client);
    link.client->onDisconnected.bind([&] { ++lost; });
    link.terminal->setBehaviour(lifelike());
    link.connect();
    const std::uint64_t waiting = link.client->nextSeq();
    link.terminal->faultSeq(waiting, TestTerminal::SeqFault::Silent);
    const _OrderStockReq request{};
    link.client->orderStockWithSeq(waiting, &request);
    ASSERT_TRUE(link.terminal->waitUntil([](const auto& entries) {
      return std::any_of(entries.begin(), entries.end(),
                         [](const auto& e) { return e.header.type != 10001u; });
    }));
    link.client->stop();
    if (c.cut) {
      ASSERT_EQ(::truncate(link.client->downQueuePath().c_str(), 4096), 0);
    }
    if (c.entrySize != 0) {
      link.terminal.reset();
      link.terminal = std::make_unique<TestTerminal>(
          TestTerminal::Options{link.dir.path(), "t1", false, c.entrySize, 64});
      ASSERT_TRUE(link.terminal->start()) << link.terminal->error();
      link.terminal->setBehaviour(lifelike());
    }
    testing::internal::CaptureStdout();
    link.client->init();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(link.client->connected());
    link.client->start();
    if (c.dropped) {
      const auto neutral = heard.first(waiting);
      ASSERT_TRUE(neutral.has_value());
      EXPECT_EQ(*neutral, 0);  // as an error reply or a time-out
    }
    EXPECT_EQ(link.client->connect(), 0);
    EXPECT_EQ(link.terminal->countOf(10001), c.entrySize != 0 ? 1u : 2u);
    const auto orderId = heard.first(HeardOrders::order(*link.client));
    ASSERT_TRUE(orderId.has_value());
    EXPECT_GT(*orderId, 0);
    EXPECT_EQ(lost.load(), 1);
  }
}

// A request's time-out is heard though the link it was sent over has gone meanwhile. The
// callback thread is held while the terminal goes, so the time-out comes only after the loss.
TEST(VelqoAsyncClientTest, ATimeOutIsHeardAfterTheLinkHasGone) {
  HeldCallback held;
  std::atomic<int> lost{0};
  Link link;
  HeardOrders heard(*link.client);
  link.client->onStockAsset.bind([&](const _StockAsset&) { held(); });
  link.client->onDisconnected.bind([&] { ++lost; });
  link.connect();
  link.client->setTimeout(1);
  const _StockAsset asset{};
  ASSERT_TRUE(link.terminal->send(30001, 2, 0, &asset, sizeof asset));
  ASSERT_TRUE(held.waitInside());
  const std::uint64_t seq = HeardOrders::order(*link.client);
  link.terminal.reset();  // unanswered; its lock goes with it
  link.terminal =
      std::make_unique<TestTerminal>(TestTerminal::Options{link.dir.path(), "t1", false, 256, 64});
  ASSERT_TRUE(link.terminal->start()) << link.terminal->error();
  ASSERT_TRUE(eventually([&] { return lost.load() == 1; }));
  held.release();
  const auto neutral = heard.first(seq);
  ASSERT_TRUE(neutral.has_value());
  EXPECT_EQ(*neutral, 0);
}

// Run in a child by the test below: start() on a system out of threads, after `allowed` more.
TEST(VelqoAsyncClientChild, DISABLED_StartOutOfThreads) {
  const char* allowed = std::getenv("TESORA_THREADS_ALLOWED");
  ASSERT_NE(allowed, nullptr);
  Link link;  // the terminal's thread is made before the refusal
  HeardOrders heard(*link.client);
  link.terminal->setBehaviour(lifelike());
  link.client->init();
  testsupport::ThreadRefusal* const refusal =
      testsupport::ThreadRefusal::install(std::atoi(allowed));
  if (refusal == nullptr) GTEST_SKIP() << "the kernel hands no calls over to a watcher";
  try {
    link.client->start();
    ADD_FAILURE() << "start made its threads";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "start: cannot make the client's threads (Resource temporarily unavailable): the "
              "client stays stopped; start again once the process can make threads");
  }
  EXPECT_EQ(refusal->refused(), 1);
  EXPECT_FALSE(link.client->running());
  EXPECT_TRUE(link.client->threadsEnded());
  EXPECT_EQ(link.client->connect(), -1);
  link.client->join();  // returns: no thread is counted that was never made
  refusal->allow(1000);
  link.client->start();
  // A busy machine may keep the terminal's answer past one short wait: asked again, a running
  // client connects; one that never ran would fail every time.
  std::int64_t connected = -1;
  for (int tries = 0; tries < 10 && connected != 0; ++tries) connected = link.client->connect();
  EXPECT_EQ(connected, 0);
  const auto orderId = heard.first(HeardOrders::order(*link.client));
  ASSERT_TRUE(orderId.has_value());
  EXPECT_GT(*orderId, 0);
}

// A start that cannot make its reader, or its callback thread after the reader, raises and
// leaves the client stopped, so that join and the destructor return, and a later start runs it.
TEST(VelqoAsyncClientTest, StartThatCannotMakeAThreadLeavesTheClientStopped) {
  for (const char* allowed : {"0", "1"}) {
    SCOPED_TRACE(allowed);
    const auto child =
        testsupport::runTestInChild("VelqoAsyncClientChild.DISABLED_StartOutOfThreads",
                                    {std::string("TESORA_THREADS_ALLOWED=") + allowed}, {}, 60s);
    if (child.output.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << child.output;
    EXPECT_FALSE(child.timedOut) << child.output;
    EXPECT_TRUE(child.passedOneTest()) << child.output;
  }
}

}  // namespace
}  // namespace zirediru
