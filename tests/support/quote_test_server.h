#pragma once

// Our own quote server for tests: the service half of the quote protocol answering from a
// script (tests/support/quote_server_script.h), on 127.0.0.1. Accepted connections raise
// "onConnected" and "onError" as the RPC client does, a session holder makes one session per
// connection, and a handler whose slots follow the script answers the requests. Until a
// session's authPid has succeeded, every other request is refused with "not logined".
//
// The commands (also those of the program quote_test_server, one per line of its input):
//   push NAME JSON [COUNT]   a push to every session, COUNT times, one session after another;
//                            answered once the last bytes have left
//   call METHOD JSON         a request to the latest session; the answer carries its reply
//   keepalive                the request "keepAlive" to the latest session
//   drop                     closes every connection
//   mute / unmute            drops every byte sent, keep-alive answers included / sends again
//   badcrc                   a package whose CRC does not match to the latest session
//   script FILE              lays another script over the current one
// Each answers one line: "ok" with a detail, or "error: " with the reason.
//
// The log gets one flushed JSON line per request: {"seq", "func", "params" (JSON), "hex" (the
// params' BSON bytes), "session"}; and one per call: {"call", "reply", "error"}.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bson/bsonobj.h"

namespace testsupport {

struct QuoteTestServerOptions {
  uint16_t port = 0;                 // 0: an ephemeral one
  std::vector<std::string> scripts;  // laid over one another in order
  std::string logPath;               // empty: no log file
  int compression = 0;               // send code of every connection; 0: as the client asks
  bool keepRequests = true;          // requests() (benchmarks serve too many to keep)
};

struct ServedRequest {
  int64_t seq = 0;
  std::string func;
  bson::BSONObj params;
  int session = 0;  // sessions are numbered from 1 in connection order
};

class QuoteTestServer {
 public:
  // Throws std::runtime_error when a script cannot be read.
  explicit QuoteTestServer(const QuoteTestServerOptions& options = {});
  ~QuoteTestServer();
  QuoteTestServer(const QuoteTestServer&) = delete;
  QuoteTestServer& operator=(const QuoteTestServer&) = delete;

  uint16_t port() const;
  std::string command(const std::string& line);

  bool loadScript(const std::string& path, std::string* why);
  bool loadScriptText(const std::string& json, std::string* why);
  // The number of sessions the push reached.
  int push(const std::string& method, const bson::BSONObj& params, int count = 1);
  // A push package whose body is given whole (params of any type, or none).
  int pushRaw(const bson::BSONObj& body);
  // The reply of the latest session's client, or its error document in *error.
  bson::BSONObj call(const std::string& method, const bson::BSONObj& params, bson::BSONObj* error,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void drop();
  void setMuted(bool muted);
  bool sendBadCrc();

  int sessionCount() const;
  bool waitForSessions(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::vector<ServedRequest> requests() const;
  bool waitForRequests(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace testsupport
