// Bytes per second from one NetConnection to another over loopback in 64 KiB sends, against a
// bare Boost.Asio pump (a chain of 64 KiB async_writes into a reader) on the same kind of socket,
// plain and TLS, both ends on one I/O thread as a client's network thread runs them.
//
// The windowed producer keeps at most 1 MiB sent and not yet received, as a client whose
// requests wait for replies does; the burst producer queues 16 MiB at once, so every byte also
// goes through queue buffers far larger than the caches.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/common_socket.h"
#include "net/net_connection.h"
#include "net/net_manager.h"
#include "net/ssl_socket.h"

namespace {

using boost::asio::ip::tcp;
namespace ssl = boost::asio::ssl;

// Each send and each bare async_write carries this many bytes, 65,536.
constexpr std::size_t kWrite = 64 * 1024;
constexpr int kWritesPerIteration = 256;  // 16 MiB
// Bytes one benchmark iteration moves: 65,536 × 256 = 16,777,216. The product is taken in int64_t.
constexpr int64_t kBytesPerIteration = int64_t{kWrite} * kWritesPerIteration;

// A self-signed EC certificate made in memory; the client does not verify it.
boost::shared_ptr<ssl::context> serverContext() {
  // Built once on the first call, and every TLS benchmark shares it. The issuer is set to the
  // subject name and the certificate is signed with its own key, which makes it self-signed. It is
  // valid from now for 3,600 seconds.
  static const auto context = [] {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
    auto made = boost::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX_use_certificate(made->native_handle(), certificate);
    SSL_CTX_use_PrivateKey(made->native_handle(), key);
    // The context holds its own references to the certificate and key after the two SSL_CTX_use
    // calls, so the local references are released here.
    X509_free(certificate);
    EVP_PKEY_free(key);
    return made;
  }();
  return context;
}

boost::shared_ptr<ssl::context> clientContext() {
  // No verify mode or CA file is set on this context, which is why the self-signed server
  // certificate is accepted.
  static const auto context = boost::make_shared<ssl::context>(ssl::context::sslv23);
  return context;
}

// Runs one io_context on its own thread for the object's lifetime. The work guard keeps run() from
// returning while no handler is pending, so handlers posted later still run.
class IoThread {
 public:
  // Members start in declaration order, so io_ and work_ exist before thread_ begins running io_.
  IoThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  // Dropping the guard and stopping returns run() even with handlers still queued; join then waits
  // for the thread to leave it.
  ~IoThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Spins, yielding, until the counter reaches target. The acquire load pairs with the release
// fetch_adds made on the I/O thread. A target at or below the current count, such as a negative
// one, returns at once.
void waitFor(const std::atomic<int64_t>& counter, int64_t target) {
  while (counter.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

// ---- bare Boost.Asio ----

template <typename Stream>
struct BarePump {
  // The first read is armed in the constructor, so the reader is pending before any write is
  // posted.
  BarePump(Stream& writer, Stream& reader) : writer(writer), reader(reader), chunk(kWrite, 'b') {
    read();
  }
  void read() {
    // Each completion adds its byte count and re-arms the read. An error, such as the one a close
    // produces, ends the loop.
    reader.async_read_some(boost::asio::buffer(buffer),
                           [this](const boost::system::error_code& error, std::size_t n) {
                             if (error) return;
                             received.fetch_add(static_cast<int64_t>(n), std::memory_order_release);
                             read();
                           });
  }
  // The next write is started only from the previous one's completion, so at most one async_write
  // is ever outstanding on the writer. left counts this write too: 256 issues 256 writes, and the
  // one with left == 1 starts no more.
  void writeChain(int left) {
    boost::asio::async_write(writer, boost::asio::buffer(chunk),
                             [this, left](const boost::system::error_code& error, std::size_t) {
                               if (!error && left > 1) writeChain(left - 1);
                             });
  }

  Stream& writer;
  Stream& reader;
  std::vector<char> chunk;
  // A read may return fewer bytes than this 64 KiB buffer, so received is summed per completion.
  std::vector<char> buffer = std::vector<char>(65536);
  std::atomic<int64_t> received{0};
};

template <typename Stream>
void runBare(benchmark::State& state, Stream& writer, Stream& reader, IoThread& io) {
  // The pump lives on this frame and its handlers capture this, so the streams are closed and a
  // posted marker is awaited before the function returns.
  BarePump<Stream> pump(writer, reader);
  int64_t target = 0;
  for (auto _ : state) {
    target += kBytesPerIteration;
    // The write chain starts on the I/O thread; the wait below then covers the full 16 MiB
    // arriving.
    boost::asio::post(io.io(), [&pump] { pump.writeChain(kWritesPerIteration); });
    waitFor(pump.received, target);
  }
  state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
  // Closing fails the pending read, which ends the read loop.
  writer.lowest_layer().close();
  reader.lowest_layer().close();
  // Lets the I/O thread run a handler queued after the close before the pump and the streams go
  // out of scope.
  std::promise<void> drained;
  boost::asio::post(io.io(), [&drained] { drained.set_value(); });
  drained.get_future().wait();
}

// Port 0 lets the OS pick a free port. The blocking connect completes before accept is called
// because the listening socket queues it.
void connectPair(boost::asio::io_context& io, tcp::socket& client, tcp::socket& server) {
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  // Disabling Nagle keeps short segments, such as TLS records or a partial last write, from being
  // held back.
  client.set_option(tcp::no_delay(true));
  server.set_option(tcp::no_delay(true));
}

void BM_Baseline_BareAsioPump(benchmark::State& state) {
  IoThread io;
  tcp::socket client(io.io());
  tcp::socket server(io.io());
  connectPair(io.io(), client, server);
  runBare(state, client, server, io);
}

void BM_Baseline_BareAsioPumpTls(benchmark::State& state) {
  IoThread io;
  ssl::stream<tcp::socket> client(io.io(), *clientContext());
  ssl::stream<tcp::socket> server(io.io(), *serverContext());
  connectPair(io.io(), client.next_layer(), server.next_layer());
  // Both handshakes block until the peer answers, so the server side runs on another thread. get()
  // rethrows its exception, if any.
  auto accepted =
      std::async(std::launch::async, [&server] { server.handshake(ssl::stream_base::server); });
  client.handshake(ssl::stream_base::client);
  accepted.get();
  runBare(state, client, server, io);
}

// ---- NetConnection ----

class Counter : public net::NetManager {
 public:
  void onConnected(const ConnectionPtr&) override {}
  void onError(const boost::system::error_code&, const ConnectionPtr&) override {}
  // Only this callback does work. The release pairs with waitFor's acquire.
  void onDataReceived(const std::vector<char>&, int32_t count, const ConnectionPtr&) override {
    received.fetch_add(count, std::memory_order_release);
  }
  void onDataSent(int32_t, const ConnectionPtr&) override {}
  ConnectionPtr createConnection() override { return nullptr; }
  bool connect(bool) override { return false; }
  bool close() override { return false; }

  std::atomic<int64_t> received{0};
};

// After each send the producer waits until at most window bytes are sent and not yet counted. With
// a 1 MiB window, the 20th send of the first iteration has sent = 1,310,720 and waits for received
// ≥ 262,144.
void runConnections(benchmark::State& state, bool tls, int64_t window) {
  IoThread io;
  // Each connection gets its own NetStrand, both built on the one I/O thread's executor.
  auto clientStrand = boost::make_shared<net::NetStrand>(io.io().get_executor());
  auto serverStrand = boost::make_shared<net::NetStrand>(io.io().get_executor());
  boost::shared_ptr<net::NetSocket> clientSocket;
  boost::shared_ptr<net::NetSocket> serverSocket;
  if (tls) {
    clientSocket = boost::make_shared<net::SSLSocket>(clientStrand, clientContext());
    serverSocket = boost::make_shared<net::SSLSocket>(serverStrand, serverContext());
  } else {
    clientSocket = boost::make_shared<net::CommonSocket>(clientStrand);
    serverSocket = boost::make_shared<net::CommonSocket>(serverStrand);
  }
  tcp::acceptor acceptor(io.io(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  // accept blocks until the connect below reaches it, so accept and, for TLS, the server handshake
  // run on another thread.
  auto accepted = std::async(std::launch::async, [&] {
    acceptor.accept(serverSocket->lowestLayer());
    if (tls) {
      boost::static_pointer_cast<net::SSLSocket>(serverSocket)
          ->stream()
          .handshake(ssl::stream_base::server);
    }
  });
  boost::system::error_code error;
  clientSocket->connect({}, "127.0.0.1", acceptor.local_endpoint().port(), error);
  // The thread is joined, and any exception from it rethrown, before the connect error is checked.
  // A throw here therefore never leaves that thread running.
  accepted.get();
  if (error) throw std::runtime_error(error.message());

  auto counter = boost::make_shared<Counter>();
  auto client = boost::make_shared<net::NetConnection>(clientStrand, clientSocket);
  auto server = boost::make_shared<net::NetConnection>(serverStrand, serverSocket);
  // Only the server connection gets the counter; the client has no handler set.
  server->setHandler(counter);
  client->start();
  server->start();
  const std::vector<char> chunk(kWrite, 'n');
  int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kWritesPerIteration; ++i) {
      // On refusal the break leaves only the inner loop; the wait below then uses sent, which
      // counts accepted sends only.
      if (!client->send(chunk, static_cast<int32_t>(kWrite), true)) {
        state.SkipWithError("send refused");
        break;
      }
      sent += kWrite;
      waitFor(counter->received, sent - window);
    }
    // The iteration ends only when every byte sent so far has been counted.
    waitFor(counter->received, sent);
  }
  // Counts the full 16 MiB per iteration, including an iteration cut short by a refused send.
  state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
  client->postClose();
  server->postClose();
  std::promise<void> drained;
  // Waits until the I/O thread runs a handler queued on the server strand after both closes are
  // posted, before the connections and counter go out of scope.
  boost::asio::post(*serverStrand, [&drained] { drained.set_value(); });
  drained.get_future().wait();
}

constexpr int64_t kWindow = 1 << 20;

void BM_NetConnectionPair(benchmark::State& state) { runConnections(state, false, kWindow); }
void BM_NetConnectionPairBurst(benchmark::State& state) {
  // A 16 MiB window never blocks inside an iteration, because all earlier iterations were fully
  // received before it began.
  runConnections(state, false, kBytesPerIteration);
}
void BM_NetConnectionPairTls(benchmark::State& state) { runConnections(state, true, kWindow); }
void BM_NetConnectionPairTlsBurst(benchmark::State& state) {
  runConnections(state, true, kBytesPerIteration);
}

// Real time is used because the work happens on the I/O thread; the benchmark thread's CPU time
// would mostly be its yield loop.
BENCHMARK(BM_Baseline_BareAsioPump)->UseRealTime();
BENCHMARK(BM_NetConnectionPair)->UseRealTime();
BENCHMARK(BM_NetConnectionPairBurst)->UseRealTime();
BENCHMARK(BM_Baseline_BareAsioPumpTls)->UseRealTime();
BENCHMARK(BM_NetConnectionPairTls)->UseRealTime();
BENCHMARK(BM_NetConnectionPairTlsBurst)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
