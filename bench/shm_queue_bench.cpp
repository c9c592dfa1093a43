// Two processes over queue files in /dev/shm with the system geometry (512-byte entries, 131072
// of them): throughput of one writer process into one reader process, and the round trip of
// one message through two queues, per wait type. Baselines in the same run: a minimal
// single-producer single-consumer ring over the same kind of shared mapping (acquire/release
// only, no compare-and-swap, busy spin), and boost::lockfree::spsc_queue between two threads.
// Last, the cost of the endpoints' periodic watch per turn, against a read of the steady clock.
// Given two or more processors (taskset), every row reads on the first and writes on the second.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shm_queue/file_mapping_volume.h"
#include "shm_queue/message_queue_reader.h"
#include "shm_queue/message_queue_writer.h"
#include "shm_queue/queue_file.h"
#include "shm_queue/shared_word.h"
#include "shm_queue/time_gate.h"
#include "tests/support/shm_message_handler.h"

namespace {

namespace rb = base::ringbuffer;
using base::ipmq::DisposableReader;
using base::ipmq::MessageHeader;
using base::ipmq::WaitingWriter;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kEntrySize = 512, kEntryCount = 131072;
constexpr std::int64_t kBatch = 2'000'000;  // messages per timed throughput iteration
constexpr int kRoundTrips = 50'000;
constexpr std::uint32_t kStop = 0xFFFFFFFF;  // message type that ends a child

// The processors the run was given (taskset), read once before any thread is pinned.
const std::vector<int>& givenCpus() {
  static const std::vector<int> cpus = [] {
    std::vector<int> all;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) all.push_back(cpu);
      }
    }
    return all;
  }();
  return cpus;
}

// Reader on the first given processor, writer on the second, in every row: queue and ring
// rows then compare the same two cores, and no row loses time to a migration. Nothing is
// pinned when fewer than two are given.
enum Side { kReaderSide = 0, kWriterSide = 1 };
void pinThisThread(Side side) {
  const auto& cpus = givenCpus();
  if (cpus.size() < 2) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpus[side], &set);
  ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

// A fresh directory under /dev/shm, removed with its queue files (and their semaphores).
class BenchDir {
 public:
  BenchDir() {
    std::string pattern = "/dev/shm/tesora-shm-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~BenchDir() {
    if (DIR* dir = ::opendir(path_.c_str())) {
      while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") rb::removeUnheldQueueFile(file(name));
      }
      ::closedir(dir);
    }
    ::rmdir(path_.c_str());
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Flags shared with the child process.
struct Control {
  std::atomic<std::int64_t> requested{0};
  std::atomic<int> ready{0};
  std::atomic<int> stop{0};
};

class SharedControl {
 public:
  SharedControl() {
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) throw std::runtime_error("mmap");
    control_ = new (page) Control;
  }
  ~SharedControl() { ::munmap(control_, 4096); }
  Control* operator->() const { return control_; }

 private:
  Control* control_;
};

// The writing child of a throughput benchmark: writes message `done` for every one the parent
// asks for, until told to stop.
template <typename WriteOne>
void writeOnRequest(const SharedControl& control, WriteOne writeOne) {
  control->ready = 1;
  std::int64_t done = 0;
  for (;;) {
    const std::int64_t requested = control->requested.load(std::memory_order_acquire);
    if (requested == done) {
      if (control->stop.load()) return;
      rb::cpuRelax();
      continue;
    }
    for (; done < requested; ++done) writeOne(done);
  }
}

// A forked child process, killed if the benchmark leaves before reaping it.
class Child {
 public:
  template <typename Body>
  explicit Child(Body body) : pid_(::fork()) {
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      try {
        pinThisThread(kWriterSide);
        body();
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void reap() {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Waits for the child to raise `flag`; false when the child ended first.
  bool ready(const std::atomic<int>& flag) {
    while (flag.load(std::memory_order_acquire) == 0) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::yield();
    }
    return true;
  }

 private:
  pid_t pid_;
};

// Runs a benchmark body; a failure to set up skips the benchmark instead of ending the run.
template <typename Body>
void guarded(benchmark::State& state, Body body) {
  pinThisThread(kReaderSide);
  try {
    body();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

struct Percentiles {
  double p50, p99, totalSeconds;
};

Percentiles percentiles(std::vector<std::int64_t>& ns) {
  std::sort(ns.begin(), ns.end());
  double total = 0;
  for (auto v : ns) total += static_cast<double>(v);
  return {static_cast<double>(ns[ns.size() / 2]), static_cast<double>(ns[ns.size() * 99 / 100]),
          total / 1e9};
}

void reportRoundTrips(benchmark::State& state, std::vector<std::int64_t>& samples) {
  const Percentiles p = percentiles(samples);
  state.SetIterationTime(p.totalSeconds);
  state.counters["p50_ns"] = p.p50;
  state.counters["p99_ns"] = p.p99;
}

// ---- the queue of this system ----

// Copies each payload out, as the trading client's decoders do.
class CopyingHandler : public testsupport::MessageOnlyHandler {
 public:
  void onMessage(const MessageHeader& h, std::span<const std::uint8_t> payload) override {
    if (h.type == kStop) {
      stopped = true;
      return;
    }
    std::memcpy(sink, payload.data(), std::min<std::size_t>(h.type, payload.size()));
    benchmark::DoNotOptimize(sink);
    ++count;
    if (echo != nullptr) echo->write(h.type, sink, h.type, h.sequence, 1, h.sessionId);
  }

  std::uint8_t sink[kEntrySize];
  std::int64_t count = 0;
  bool stopped = false;
  WaitingWriter* echo = nullptr;
};

std::unique_ptr<DisposableReader> makeReader(const std::string& name, std::int32_t waitType,
                                             CopyingHandler*& handler) {
  auto reader = std::make_unique<DisposableReader>(kEntrySize, kEntryCount, 1, 0, waitType);
  if (!reader->create(name)) throw std::runtime_error(reader->lastError());
  reader->waitStrategy()->setTimeoutMs(1000);
  auto owned = std::make_unique<CopyingHandler>();
  handler = owned.get();
  reader->setHandler(std::move(owned));
  return reader;
}

void BM_QueueThroughputBody(benchmark::State& state) {
  const auto waitType = static_cast<std::int32_t>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1));
  BenchDir dir;
  const std::string name = dir.file("up_queue_bench");
  CopyingHandler* handler = nullptr;
  auto reader = makeReader(name, waitType, handler);
  SharedControl control;
  Child child([&] {
    WaitingWriter writer(kEntrySize, kEntryCount, 1, 0, waitType);
    if (!writer.openExisting(name)) return;
    std::uint8_t payload[kEntrySize] = {1, 2, 3};
    writeOnRequest(control, [&](std::int64_t i) {
      writer.write(static_cast<std::uint32_t>(size), payload, size, i, 0, 0);
    });
  });
  if (!child.ready(control->ready)) throw std::runtime_error("writer process failed");
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::int64_t target = handler->count + kBatch;
    control->requested.fetch_add(kBatch, std::memory_order_release);
    while (handler->count < target) reader->waitAndDispatch();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  control->stop = 1;
  child.reap();
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(size));
}

void BM_QueueThroughput(benchmark::State& state) {
  guarded(state, [&] { BM_QueueThroughputBody(state); });
}

void BM_QueueRoundTripBody(benchmark::State& state) {
  const auto waitType = static_cast<std::int32_t>(state.range(0));
  constexpr std::size_t kSize = 112;
  BenchDir dir;
  const std::string down = dir.file("down_queue_bench"), up = dir.file("up_queue_bench");
  CopyingHandler* handler = nullptr;
  auto reader = makeReader(down, waitType, handler);
  SharedControl control;
  Child child([&] {
    CopyingHandler* echo = nullptr;
    auto childReader = makeReader(up, waitType, echo);
    WaitingWriter writer(kEntrySize, kEntryCount, 1, 0, waitType);
    if (!writer.openExisting(down)) return;
    echo->echo = &writer;
    control->ready = 1;
    while (!echo->stopped) childReader->waitAndDispatch();
  });
  if (!child.ready(control->ready)) throw std::runtime_error("echo process failed");
  WaitingWriter writer(kEntrySize, kEntryCount, 1, 0, waitType);
  if (!writer.openExisting(up)) throw std::runtime_error(writer.lastError());
  std::uint8_t payload[kSize] = {};
  std::vector<std::int64_t> samples(kRoundTrips);
  for (auto _ : state) {
    for (int i = 0; i < kRoundTrips; ++i) {
      const auto start = Clock::now();
      const std::int64_t target = handler->count + 1;
      writer.write(kSize, payload, kSize, i, 0, 0);
      while (handler->count < target) reader->waitAndDispatch();
      samples[i] =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    }
  }
  writer.write(kStop, nullptr, 0, 0, 0, 0);
  child.reap();
  reportRoundTrips(state, samples);
}

void BM_QueueRoundTrip(benchmark::State& state) {
  guarded(state, [&] { BM_QueueRoundTripBody(state); });
}

// ---- baseline: the least a shared-memory ring can do ----

// One producer, one consumer: head and tail on lines of their own, entries of the same size
// behind them, in a file mapped by both processes. The entries start 32 bytes into a cache
// line, as in a queue file (at H + 8), so that both rings touch the same lines per entry.
class MinimalRing {
 public:
  static constexpr std::uint64_t kEntriesOffset = 128 + 32;
  static constexpr std::uint64_t kFileSize = kEntriesOffset + kEntrySize * kEntryCount;

  explicit MinimalRing(rb::FileMappingVolume& volume)
      : base_(static_cast<std::uint8_t*>(volume.data())),
        head_(reinterpret_cast<std::int64_t*>(base_)),
        tail_(reinterpret_cast<std::int64_t*>(base_ + 64)) {}

  void write(std::uint32_t type, const void* payload, std::uint32_t length,
             std::uint64_t sequence) {
    while (next_ - cachedTail_ >= static_cast<std::int64_t>(kEntryCount)) {
      cachedTail_ = rb::loadAcquire(tail_);
      rb::cpuRelax();
    }
    std::uint8_t* entry = entryOf(next_);
    const MessageHeader header{sequence, type, 0, 1, {}, 0};
    std::memcpy(entry, &header, sizeof header);
    if (length != 0) std::memcpy(entry + sizeof header, payload, length);
    rb::storeRelease(head_, ++next_);
    // The same look-ahead as the queue's writer, so that the ratio measures the protocol.
    std::uint8_t* ahead = entryOf(next_ + 7);
    for (std::size_t offset = 0; offset < sizeof header + length; offset += 64) {
      rb::prefetchForWrite(ahead + offset);
    }
  }

  // Hands every available entry to `f` and frees them with one store; busy-spins for the first.
  template <typename F>
  void drain(F f) {
    std::int64_t head;
    while ((head = rb::loadAcquire(head_)) == read_) rb::cpuRelax();
    for (; read_ < head; ++read_) {
      const std::uint8_t* entry = entryOf(read_);
      MessageHeader header;
      std::memcpy(&header, entry, sizeof header);
      f(header, entry + sizeof header);
    }
    rb::storeRelease(tail_, head);
  }

 private:
  std::uint8_t* entryOf(std::int64_t s) const {
    return base_ + kEntriesOffset +
           (static_cast<std::uint64_t>(s) & (kEntryCount - 1)) * kEntrySize;
  }
  std::uint8_t* base_;
  std::int64_t* head_;
  std::int64_t* tail_;
  std::int64_t next_ = 0, cachedTail_ = 0, read_ = 0;
};

std::unique_ptr<rb::FileMappingVolume> minimalFile(const std::string& name, bool create) {
  auto volume = std::make_unique<rb::FileMappingVolume>();
  if (!(create ? volume->create(name, MinimalRing::kFileSize) : volume->open(name))) {
    throw std::runtime_error(volume->error());
  }
  return volume;
}

void BM_MinimalRingThroughputBody(benchmark::State& state) {
  const auto size = static_cast<std::uint32_t>(state.range(0));
  BenchDir dir;
  const std::string name = dir.file("minimal");
  auto volume = minimalFile(name, true);
  MinimalRing ring(*volume);
  SharedControl control;
  Child child([&] {
    auto childVolume = minimalFile(name, false);
    MinimalRing writer(*childVolume);
    std::uint8_t payload[kEntrySize] = {1, 2, 3};
    writeOnRequest(control, [&](std::int64_t i) { writer.write(size, payload, size, i); });
  });
  if (!child.ready(control->ready)) throw std::runtime_error("writer process failed");
  std::uint8_t sink[kEntrySize];
  std::int64_t count = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::int64_t target = count + kBatch;
    control->requested.fetch_add(kBatch, std::memory_order_release);
    while (count < target) {
      ring.drain([&](const MessageHeader& h, const std::uint8_t* payload) {
        std::memcpy(sink, payload, h.type);
        benchmark::DoNotOptimize(sink);
        ++count;
      });
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  control->stop = 1;
  child.reap();
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * size);
}

void BM_MinimalRingThroughput(benchmark::State& state) {
  guarded(state, [&] { BM_MinimalRingThroughputBody(state); });
}

void BM_MinimalRingRoundTripBody(benchmark::State& state) {
  constexpr std::uint32_t kSize = 112;
  BenchDir dir;
  const std::string down = dir.file("down"), up = dir.file("up");
  auto downVolume = minimalFile(down, true);
  auto upVolume = minimalFile(up, true);
  MinimalRing downRing(*downVolume), upRing(*upVolume);
  SharedControl control;
  Child child([&] {
    std::uint8_t sink[kEntrySize];
    bool stopped = false;
    while (!stopped) {
      upRing.drain([&](const MessageHeader& h, const std::uint8_t* payload) {
        if (h.type == kStop) {
          stopped = true;
          return;
        }
        std::memcpy(sink, payload, h.type);
        downRing.write(h.type, sink, h.type, h.sequence);
      });
    }
  });
  std::uint8_t payload[kSize] = {};
  std::uint8_t sink[kEntrySize];
  std::vector<std::int64_t> samples(kRoundTrips);
  for (auto _ : state) {
    for (int i = 0; i < kRoundTrips; ++i) {
      const auto start = Clock::now();
      upRing.write(kSize, payload, kSize, i);
      downRing.drain([&](const MessageHeader& h, const std::uint8_t* p) {
        std::memcpy(sink, p, h.type);
        benchmark::DoNotOptimize(sink);
      });
      samples[i] =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    }
  }
  upRing.write(kStop, nullptr, 0, 0);
  child.reap();
  reportRoundTrips(state, samples);
}

void BM_MinimalRingRoundTrip(benchmark::State& state) {
  guarded(state, [&] { BM_MinimalRingRoundTripBody(state); });
}

// ---- baseline: boost::lockfree::spsc_queue between two threads of one process ----

template <std::size_t Size>
struct Message {
  MessageHeader header;
  std::uint8_t payload[Size];
};

template <std::size_t Size>
void BM_BoostSpscThroughput(benchmark::State& state) {
  using Item = Message<Size>;
  auto queue = std::make_unique<boost::lockfree::spsc_queue<Item>>(kEntryCount);
  std::atomic<std::int64_t> requested{0};
  std::atomic<bool> stop{false};
  pinThisThread(kReaderSide);
  std::thread producer([&] {
    pinThisThread(kWriterSide);
    Item item{};
    item.header.type = Size;
    std::int64_t done = 0;
    while (!stop.load()) {
      for (const std::int64_t want = requested.load(std::memory_order_acquire); done < want;
           ++done) {
        item.header.sequence = done;
        while (!queue->push(item)) rb::cpuRelax();
      }
      rb::cpuRelax();
    }
  });
  std::uint8_t sink[kEntrySize];
  std::int64_t count = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::int64_t target = count + kBatch;
    requested.fetch_add(kBatch, std::memory_order_release);
    while (count < target) {
      const std::size_t taken = queue->consume_all([&](const Item& item) {
        std::memcpy(sink, item.payload, item.header.type);
        benchmark::DoNotOptimize(sink);
      });
      if (taken == 0) rb::cpuRelax();
      count += static_cast<std::int64_t>(taken);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  stop = true;
  producer.join();
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(Size));
}

void BM_BoostSpscRoundTripBody(benchmark::State& state) {
  using Item = Message<112>;
  auto up = std::make_unique<boost::lockfree::spsc_queue<Item>>(kEntryCount);
  auto down = std::make_unique<boost::lockfree::spsc_queue<Item>>(kEntryCount);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    pinThisThread(kWriterSide);
    Item item;
    while (!stop.load(std::memory_order_relaxed)) {
      if (up->pop(item)) {
        while (!down->push(item)) rb::cpuRelax();
      } else {
        rb::cpuRelax();
      }
    }
  });
  Item item{};
  item.header.type = 112;
  std::vector<std::int64_t> samples(kRoundTrips);
  for (auto _ : state) {
    for (int i = 0; i < kRoundTrips; ++i) {
      const auto start = Clock::now();
      item.header.sequence = i;
      while (!up->push(item)) rb::cpuRelax();
      Item reply;
      while (!down->pop(reply)) rb::cpuRelax();
      benchmark::DoNotOptimize(reply);
      samples[i] =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    }
  }
  stop = true;
  echo.join();
  reportRoundTrips(state, samples);
}

void BM_BoostSpscRoundTrip(benchmark::State& state) {
  guarded(state, [&] { BM_BoostSpscRoundTripBody(state); });
}

// What a reader's turn, and each look of a writer waiting for room, pays for the watch on its
// mapping while the gate is shut: one ask, against one read of the steady clock, which every
// timed wait of a reader already makes.
void BM_WatchGateAsk(benchmark::State& state) {
  rb::TimeGate gate(std::chrono::hours(1));
  for (auto _ : state) benchmark::DoNotOptimize(gate.open());
}

void BM_SteadyClockRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Clock::now());
}

void throughputArgs(benchmark::internal::Benchmark* b) {
  for (int size : {112, 488}) {
    for (int waitType = 0; waitType <= 3; ++waitType) b->Args({waitType, size});
  }
}

BENCHMARK(BM_QueueThroughput)
    ->Apply(throughputArgs)
    ->ArgNames({"wait", "bytes"})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinimalRingThroughput)
    ->Arg(112)
    ->Arg(488)
    ->ArgName("bytes")
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostSpscThroughput<112>)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostSpscThroughput<488>)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueRoundTrip)
    ->DenseRange(0, 3)
    ->ArgName("wait")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinimalRingRoundTrip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostSpscRoundTrip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WatchGateAsk);
BENCHMARK(BM_SteadyClockRead);

}  // namespace

// The queue rows and their ring baselines run interleaved, one repetition at a time in a random
// order, so that a ratio compares rows that saw the same load of the machine; flags given on the
// command line still win.
int main(int argc, char** argv) {
  givenCpus();
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=3";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  const auto given = [&](const char* flag) {
    return std::any_of(args.begin() + 1, args.end(), [&](const char* arg) {
      return std::strncmp(arg, flag, std::strlen(flag)) == 0;
    });
  };
  if (!given("--benchmark_repetitions")) args.insert(args.begin() + 1, repetitions.data());
  if (!given("--benchmark_enable_random_interleaving"))
    args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
