// The test trading terminal as a program, for the Python tests, the demo and tests that need
// a terminal in another process (a SIGKILL is a real lost terminal). `test_terminal --help`
// prints the options and commands (kUsage below).
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "shm_queue/queue_layout.h"
#include "tests/support/fragment_faults.h"
#include "tests/support/peer_command_line.h"
#include "tests/support/test_terminal.h"

namespace {

// The "%PUSH_KINDS%" mark must stay in this text exactly once and at the start of a line: usage()
// replaces it with one line per push kind, and std::string::replace at npos would throw
// std::out_of_range if the mark were gone.
constexpr const char kUsage[] =
    R"(usage: test_terminal DIRECTORY NAME [--auto-reply] [--win] [--entry-size N] [--entry-count N]

A trading terminal for tests and demos: creates the up queue NAME in DIRECTORY (the directory
and queue name a VelqoAsyncClient is made with; made with its parents, owner-only, when missing,
and refused where the client would refuse it), serves any number of sessions at once (each
reply goes to the session whose request it answers), answers connects and heartbeats, and
prints "ready UP_QUEUE_PATH" once serving. Then prints one line per entry received:
  entry type=T kind=K seq=S last=L session=ID payload=HEX (the first 32 payload bytes)
and, for each document a client sends in fragments, once complete:
  document seq=S session=ID bytes=HEX
Output nobody reads waits in memory; serving goes on. A session's down queue is let go once
its client has gone (its process ended, its lock_down file let go, or, that lock never taken,
10 s without a word from it), so that the next client of the session can replace the file.
Reads one command per line; exits 0 when its input ends.

options:
  --auto-reply     answer every request as a terminal would: the request's account echoed,
                   order ids counting up from 1, error id 0, an empty message, lists of one
                   record; smartOrderStockWithSeq with an order reply, and
                   queryBatchSMTSecuRateWithSeq with a rate for each code asked (the same as
                   the command "behave auto-reply=1 lifelike=1")
  --win            semaphore waits (wait type 3), as beside the flag file; else wait type 2
  --entry-size N   bytes per queue entry, 64 to 65536 (default 256): room for the entry's
                   header and a fragment's header
  --entry-count N  entries per queue, a power of two from 1 to 16777216 (default 64)
  --help           this text

commands (those marked * go to every connected session, or with to=ID to that one alone; an
ID that is not a session number, a whole number, answers "error: " and what to= takes):
  send TYPE KIND SEQ HEX [LAST]  * a message into the clients' down queues; prints "sent 1"
                                   when each took it, else "sent 0"
  flood TYPE KIND COUNT HEX      * COUNT messages, waiting while a ring is full; prints
                                   "sent N", N the fewest any session took
  pump MS TYPE KIND HEX          * from now on one message every MS milliseconds (one try
                                   each, seq 0) until "pump 0"; prints "ok"
  sessions                         prints "sessions ID ...": the sessions served, ascending
  up                               prints "up unread=N of=M lost=0|1": the up queue's entries
                                   written and not yet read, and whether it was cut under it
  push KIND [ACCOUNT]            * a record as the terminal pushes it, ACCOUNT in its account
                                   id; order ids count up from 1 as in replies, an error has
                                   error id 1; prints "sent 1|0", or for a KIND not below
                                   "error: " and the kinds it takes. KIND, its record and the
                                   callback that hears it:
%PUSH_KINDS%  heartbeat SEQ                  * the terminal's own heartbeat
  behave KEY=VALUE ...             answer-connect, session, kind, delay (ms), second,
                                   heartbeats, reading, auto-reply (filler records, unless
                                   lifelike=1), lifelike, parts (list parts), fragments
                                   (content bytes per fragment; 0 off), break (a fragment
                                   break by name; none for none), interleave, entries (0:
                                   neither kept nor printed); 0 or 1 unless a number is meant
  fault SEQ silent|error|late MS   the next automatic reply to SEQ: none, an error reply, or
                                   the reply MS milliseconds late; prints "ok"
  release-lock                     lets go of lock_up_*, as a terminal that ended
  unread                           prints "unread N": up-queue entries claimed and not read
                                   (the entry count while a client waits for room)
  model-reply SEQ STATUS [CODE...] a model reply document in fragments, to the session that
                                   sent the last document of SEQ (or to=ID): "status" STATUS,
                                   a rateList of the codes given, else of that document's
                                   stockList ("-": none); prints "sent 1|0"
)";

// The queues' own bounds, but room for a fragment's header too: the terminal sends documents
// in fragments.
constexpr std::uint64_t kMinEntrySize = 64;
// Fails the build if the smallest entry size allowed for --entry-size leaves
// testsupport::fragmentRoom at zero, so that lower bound cannot be set below what fragments need.
static_assert(testsupport::fragmentRoom(kMinEntrySize) > 0);

// Atomic because the entry callback reads it on the terminal's own thread while "behave
// entries=..." sets it on the main thread; when false, entries are neither printed nor, through
// keepEntries, kept.
std::atomic<bool> printEntries{true};

// Standard output, written by a thread of its own: a reader that stops reading must not hold
// the serving thread in the middle of a turn (a full pipe blocks the write). Lines keep their
// order and wait in memory meanwhile; all are written before the program ends.
class Output {
 public:
  // thread_ is the last member, so the mutex, condition variable, queue and flag are all
  // constructed before run() starts on the new thread.
  Output() : thread_([this] { run(); }) {}
  // Sets closing_ under the lock and joins; run() returns only once lines_ is empty, so every line
  // queued before destruction still reaches stdout.
  ~Output() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }
  // Callable from any thread: the newline is added outside the lock, the line is queued under it,
  // and the writer is woken after the lock is released.
  void say(std::string line) {
    line += '\n';
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    ready_.notify_one();
  }

 private:
  // Writes batches rather than single lines: the whole queue is taken at once, the lock is dropped
  // while writing, so say() never blocks on a full pipe, only on this short swap.
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return closing_ || !lines_.empty(); });
      // Woken with no lines means closing_ is set and everything queued has been written, so the
      // thread ends here.
      if (lines_.empty()) return;
      const std::vector<std::string> batch = std::exchange(lines_, {});
      lock.unlock();
      for (const std::string& line : batch) std::fwrite(line.data(), 1, line.size(), stdout);
      // Flushed after each batch because stdout to a pipe is fully buffered; without it a reader
      // could wait for "ready" or an answer that sits in the buffer.
      std::fflush(stdout);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::string> lines_;  // under mutex_
  bool closing_ = false;            // under mutex_
  std::thread thread_;
};

// Points at the Output that main keeps on its stack; say() dereferences it, so nothing may call
// say() before main sets it or after that Output is gone.
Output* output = nullptr;

void say(std::string line) { output->say(std::move(line)); }

// Two lowercase digits per byte, at most `most` bytes: {0x0a, 0xff} gives "0aff". Entry lines pass
// 32, documents their full size.
std::string hex(const std::vector<std::uint8_t>& bytes, std::size_t most) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size() && i < most; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// Appends to `bytes` without clearing it. An odd length fails, and each pair must be consumed
// whole by strtoul: "0a1B" appends {0x0a, 0x1b}, "0g" fails because parsing stops after the '0'.
// An empty text succeeds with nothing appended, which is how an empty payload is given.
bool unhex(const std::string& text, std::vector<std::uint8_t>& bytes) {
  if (text.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = text.substr(i, 2);
    const unsigned long value = std::strtoul(pair.c_str(), &end, 16);
    if (end != pair.c_str() + 2) return false;
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return true;
}

// Starts from the current behaviour, so keys not named keep their values; words without '=' and
// unknown keys are ignored. For example "delay=250 reading=0" sets a 250 ms answer delay and stops
// reading, leaving the rest unchanged.
void behave(testsupport::TestTerminal& terminal, std::istringstream& words) {
  auto behaviour = terminal.behaviour();
  std::string word;
  while (words >> word) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = word.substr(0, eq);
    // atoll gives 0 for a non-numeric value, so "auto-reply=yes" turns auto-reply off; for "break"
    // the value is not used and the text is taken instead.
    const long long value = std::atoll(word.c_str() + eq + 1);
    if (key == "break") {
      const std::string name = word.substr(eq + 1);
      behaviour.fragmentBreak = name == "none" ? "" : name;
    }
    if (key == "answer-connect") behaviour.answerConnect = value != 0;
    if (key == "session") behaviour.answerSessionId = static_cast<std::uint64_t>(value);
    if (key == "kind") behaviour.answerKind = static_cast<std::uint8_t>(value);
    if (key == "delay") behaviour.answerDelay = std::chrono::milliseconds(value);
    if (key == "second") behaviour.secondAnswer = value != 0;
    if (key == "heartbeats") behaviour.answerHeartbeats = value != 0;
    if (key == "reading") behaviour.reading = value != 0;
    if (key == "auto-reply") behaviour.autoReply = value != 0;
    if (key == "lifelike") behaviour.lifelike = value != 0;
    if (key == "parts") behaviour.listParts = static_cast<unsigned>(value);
    if (key == "fragments") behaviour.fragmentChunk = static_cast<std::size_t>(value);
    if (key == "interleave") behaviour.interleaveLists = value != 0;
    // The one key that also changes this program's state: printEntries governs the "entry" lines
    // printed by main's callback.
    if (key == "entries") {
      behaviour.keepEntries = value != 0;
      printEntries = value != 0;
    }
  }
  terminal.setBehaviour(behaviour);
  terminal.settle();  // the answer means the behaviour is in force
}

// Sends one message every `period` on a thread of its own, whether the client reads or not.
class Pump {
 public:
  // Holds a reference, so a Pump must be destroyed before its terminal; main declares it after the
  // terminal for that reason.
  explicit Pump(testsupport::TestTerminal& terminal) : terminal_(terminal) {}
  ~Pump() { stop(); }

  // Stops any running pump first, so at most one pumping thread exists. The payload is moved into
  // the thread, and each message goes out with sequence 0.
  void start(testsupport::TestTerminal::Target to, std::chrono::milliseconds period,
             std::uint32_t type, std::uint8_t kind, std::vector<std::uint8_t> payload) {
    stop();
    thread_ = std::thread([this, to, period, type, kind, payload = std::move(payload)] {
      std::unique_lock lock(mutex_);
      while (!stopping_) {
        // Sending under the lock means stop() waits for an in-flight send to end; wait_for
        // releases the lock for the period and returns early once stopping_ is set. A failed send
        // is not retried, and its result is ignored.
        terminal_.sendTo(to, type, kind, 0, payload.data(), payload.size());
        wake_.wait_for(lock, period, [this] { return stopping_; });
      }
    });
  }
  // Does nothing when no thread runs, so it is called freely from start(), "pump" and the
  // destructor. stopping_ is reset only after join, when no thread reads it, so the next start()
  // pumps again.
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    stopping_ = false;
  }

 private:
  testsupport::TestTerminal& terminal_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // under mutex_
};

// The answer to "push KIND" when the terminal has no such kind, naming those it has; empty for
// a kind it has.
std::string unknownPushKind(const std::string& kind) {
  std::string kinds;
  for (const auto& known : testsupport::TestTerminal::pushKinds()) {
    // A match returns empty straight away, dropping the list of kind names built so far; only a
    // kind matching none gets the full list.
    if (kind == known.name) return {};
    kinds += (kinds.empty() ? "" : ", ") + std::string(known.name);
  }
  if (kind.empty()) return "error: push needs a kind: " + kinds;
  return "error: unknown kind \"" + kind + "\": push takes " + kinds;
}

// The session a "to=" names: a decimal number, no sign, nothing after the digits.
std::optional<std::uint64_t> sessionNumber(const std::string& text) {
  // std::from_chars takes no sign, whitespace or prefix for an unsigned type: "7" gives 7, while
  // "7x" (stop short of end), "" and "-1" (invalid) and "18446744073709551616" (out of range) all
  // give nullopt.
  std::uint64_t session = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, session);
  if (error != std::errc() || stop != end) return std::nullopt;
  return session;
}

// The answer to a "to=" that names no session number, saying what it takes.
std::string notASession(const std::string& text) {
  return "error: \"" + text + "\" is no session number: to= takes a whole number from 0 to " +
         std::to_string(std::numeric_limits<std::uint64_t>::max());
}

}  // namespace

// The usage text with the push kinds filled in from the terminal's own table.
std::string usage() {
  // Each kind's line is 35 spaces and its name, padded with spaces to column 50, then its record
  // and callback. A 5-letter name makes 40 characters, padded to 50; a name longer than 14 letters
  // still gets one space.
  std::string kinds;
  for (const auto& kind : testsupport::TestTerminal::pushKinds()) {
    std::string line = std::string(35, ' ') + kind.name;
    line.resize(std::max<std::size_t>(line.size() + 1, 50), ' ');
    kinds += line + kind.record + ", " + kind.callback + "\n";
  }
  std::string text = kUsage;
  const std::string mark = "%PUSH_KINDS%";
  return text.replace(text.find(mark), mark.size(), kinds);
}

// --help is looked for before the positional arguments, so it works anywhere on the line, even
// with no directory or name.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::fputs(usage().c_str(), stdout);
      return 0;
    }
  }
  // Fewer than DIRECTORY and NAME prints the usage to stderr and exits 2.
  if (argc < 3) {
    std::fputs(usage().c_str(), stderr);
    return 2;
  }
  testsupport::TestTerminal::Options options{argv[1], argv[2]};
  bool answer = false;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--auto-reply") {
      answer = true;
    } else if (arg == "--win") {
      options.semaphoreWait = true;
    } else if (arg == "--entry-size") {
      options.entrySize = testsupport::numberOption<std::uint64_t>(argc, argv, i, kMinEntrySize,
                                                                   base::ringbuffer::kMaxEntrySize);
    } else if (arg == "--entry-count") {
      // `at` keeps the flag's index: numberOption moves i on to the value, so the error names
      // both. The power-of-two test clears the lowest set bit: 64 & 63 is 0 and passes, 96 & 95 is
      // 64 and fails. The lower bound of 1 keeps 0 from reaching the test.
      const int at = i;
      options.entryCount = testsupport::numberOption<std::uint64_t>(
          argc, argv, i, 1, base::ringbuffer::kMaxEntryCount);
      if ((options.entryCount & (options.entryCount - 1)) != 0) {
        testsupport::commandLineError(std::string(argv[at]) + ": \"" + argv[i] +
                                      "\" is not a power of two");
      }
    } else {
      testsupport::commandLineError("unknown option " + arg);
    }
  }
  Output lines;  // made first: the terminal's threads say things until it is gone
  output = &lines;
  testsupport::TestTerminal terminal(options);
  // --auto-reply is applied only after the terminal exists, through the same behaviour record
  // "behave auto-reply=1 lifelike=1" changes.
  if (answer) {
    auto behaviour = terminal.behaviour();
    behaviour.autoReply = behaviour.lifelike = true;
    terminal.setBehaviour(behaviour);
  }
  // Runs on the terminal's thread; the whole document is printed in hex, not just its first 32
  // bytes.
  terminal.observeDocuments([](const testsupport::TestTerminal::Document& document) {
    say("document seq=" + std::to_string(document.seq) + " session=" +
        std::to_string(document.session) + " bytes=" + hex(document.bytes, document.bytes.size()));
  });
  // Called for each entry on the terminal's thread. The uint8 kind and lastPart fields are cast to
  // int so they print as numbers rather than characters.
  const bool started = terminal.start([](const testsupport::TestTerminal::Entry& entry) {
    if (!printEntries) return;
    std::ostringstream line;
    line << "entry type=" << entry.header.type << " kind=" << int(entry.header.kind)
         << " seq=" << entry.header.sequence << " last=" << int(entry.header.lastPart)
         << " session=" << entry.header.sessionId << " payload=" << hex(entry.payload, 32);
    say(line.str());
  });
  // "ready" is printed only after a successful start, so a reader waiting for it knows the up
  // queue exists; a failure goes to stderr with exit code 1.
  if (!started) {
    std::fprintf(stderr, "cannot start: %s\n", terminal.error().c_str());
    return 1;
  }
  say("ready " + terminal.upQueuePath());
  // Declared after the terminal so it is destroyed first, stopping its thread while the terminal
  // still exists.
  Pump pump(terminal);
  std::string line;
  while (std::getline(std::cin, line)) {
    // "to=ID" anywhere on the line names the one session the command is for.
    testsupport::TestTerminal::Target to;
    // A first pass takes every "to=ID" word out of the line and keeps the rest in order: "send 1 2
    // 3 ff to=4" leaves "send 1 2 3 ff " with to 4. A later valid to= replaces an earlier one, and
    // the first invalid one ends the scan with the notASession answer.
    std::istringstream all(line);
    std::string rest, word, refused;
    while (all >> word && refused.empty()) {
      if (word.rfind("to=", 0) == 0) {
        to = sessionNumber(word.substr(3));
        if (!to) refused = notASession(word.substr(3));
      } else {
        rest += word + ' ';
      }
    }
    if (!refused.empty()) {
      say(refused);
      continue;
    }
    std::istringstream words(rest);
    std::string command;
    // An empty line or an unknown command matches no branch below and gets no answer line.
    words >> command;
    if (command == "send") {
      // Missing numbers stay 0, and a missing LAST means 1; a bad hex payload answers "sent 0"
      // without sending anything.
      unsigned long type = 0, kind = 0, last = 1;
      unsigned long long seq = 0;
      std::string payloadHex;
      words >> type >> kind >> seq >> payloadHex;
      if (!(words >> last)) last = 1;
      std::vector<std::uint8_t> payload;
      const bool ok =
          unhex(payloadHex, payload) &&
          terminal.sendTo(to, static_cast<std::uint32_t>(type), static_cast<std::uint8_t>(kind),
                          seq, payload.data(), payload.size(), static_cast<std::uint8_t>(last));
      say(ok ? "sent 1" : "sent 0");
    } else if (command == "flood") {
      unsigned long type = 0, kind = 0;
      unsigned long long count = 0;
      std::string payloadHex;
      words >> type >> kind >> count >> payloadHex;
      std::vector<std::uint8_t> payload;
      // With to= the targets are that session alone if it is served (std::count gives 0 or 1), so
      // an unknown ID leaves no targets and answers "sent 0".
      std::vector<std::uint64_t> targets = terminal.sessions();
      if (to) targets.assign(std::count(targets.begin(), targets.end(), *to), *to);
      // Read as (no targets || bad hex) ? 0 : count; unhex runs only when there are targets.
      unsigned long long fewest = targets.empty() || !unhex(payloadHex, payload) ? 0 : count;
      for (const std::uint64_t session : targets) {
        unsigned long long sent = 0;
        while (sent < fewest) {
          if (terminal.sendTo(session, static_cast<std::uint32_t>(type),
                              static_cast<std::uint8_t>(kind), 0, payload.data(), payload.size())) {
            ++sent;
            continue;
          }
          // A session let go meanwhile takes no more.
          const auto now = terminal.sessions();
          if (std::find(now.begin(), now.end(), session) == now.end()) break;
          std::this_thread::yield();
        }
        // Later sessions are sent at most what the fewest so far took: with COUNT 10, if session A
        // takes 10 and B is let go after 4, then C is sent only 4 and the answer is "sent 4".
        fewest = std::min(fewest, sent);
      }
      say("sent " + std::to_string(fewest));
    } else if (command == "pump") {
      unsigned long period = 0, type = 0, kind = 0;
      std::string payloadHex;
      words >> period >> type >> kind >> payloadHex;
      std::vector<std::uint8_t> payload;
      // The running pump is always stopped first; "pump 0" or a bad hex payload leaves none
      // running, and the answer is "ok" either way.
      pump.stop();
      if (period != 0 && unhex(payloadHex, payload)) {
        pump.start(to, std::chrono::milliseconds(period), static_cast<std::uint32_t>(type),
                   static_cast<std::uint8_t>(kind), std::move(payload));
      }
      say("ok");
    } else if (command == "sessions") {
      std::string text = "sessions";
      for (const std::uint64_t session : terminal.sessions()) text += ' ' + std::to_string(session);
      say(text);
    } else if (command == "up") {
      const auto state = terminal.upState();
      say("up unread=" + std::to_string(state.unread) + " of=" + std::to_string(state.capacity) +
          " lost=" + (state.lost ? "1" : "0"));
    } else if (command == "push") {
      std::string kind, account;
      words >> kind >> account;
      // The kind is checked here so an unknown or missing one gets the list of kinds rather than
      // "sent 0"; the account may be empty.
      if (const std::string refused = unknownPushKind(kind); !refused.empty()) {
        say(refused);
        continue;
      }
      say(terminal.push(kind, account, to) ? "sent 1" : "sent 0");
    } else if (command == "heartbeat") {
      unsigned long long seq = 0;
      words >> seq;
      say(terminal.sendHeartbeat(seq, to) ? "sent 1" : "sent 0");
    } else if (command == "behave") {
      behave(terminal, words);
      say("ok");
    } else if (command == "fault") {
      unsigned long long seq = 0, delay = 0;
      std::string what;
      // The delay is read for every fault but used only by "late", and is 0 when absent.
      words >> seq >> what >> delay;
      using Fault = testsupport::TestTerminal::SeqFault;
      if (what != "silent" && what != "error" && what != "late") {
        say("bad fault");
        continue;
      }
      const Fault fault = what == "silent"  ? Fault::Silent
                          : what == "error" ? Fault::Error
                                            : Fault::Late;
      terminal.faultSeq(seq, fault, std::chrono::milliseconds(delay));
      say("ok");
    } else if (command == "unread") {
      say("unread " + std::to_string(terminal.unread()));
    } else if (command == "release-lock") {
      terminal.releaseLock();
      say("ok");
    } else if (command == "model-reply") {
      unsigned long long seq = 0;
      std::string status, code;
      words >> seq >> status;
      std::vector<std::string> codes;
      while (words >> code) codes.push_back(code);
      if (codes.empty()) codes = terminal.stockListOf(seq, to);
      // A lone "-" asks for an empty rateList, which an empty code list cannot, because no codes
      // means taking the stockList of the document sent under SEQ.
      if (codes.size() == 1 && codes[0] == "-") codes.clear();
      const bool ok =
          terminal.sendDocument(seq, testsupport::TestTerminal::rateReply(status, codes), to);
      say(ok ? "sent 1" : "sent 0");
    }
  }
  return 0;
}
