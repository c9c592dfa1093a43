// The test quote server as a program, for tests in other languages and in other processes:
//   quote_test_server [--script F]... [--log F] [--port N] [--compression C]
// prints its port on the first line of standard output, then runs one command per input line
// (see tests/support/quote_test_server.h), answering each with one line, until its input ends.
#include <cstdint>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

#include "tests/support/peer_command_line.h"
#include "tests/support/quote_test_server.h"
#include "utils/log_center.h"

namespace {

constexpr const char kUsage[] =
    R"(usage: quote_test_server [--script FILE]... [--log FILE] [--port N] [--compression C]

Our own quote service for tests and demos, on 127.0.0.1. Prints its port on the first line,
then reads one command per line of standard input and answers each with one line ("ok ..." or
"error: ..."); ends when its input ends.

options:
  --script FILE    a JSON script of answers; several are laid over one another in order
  --log FILE       one JSON line per request served and per call made
  --port N         the port to listen on (default 0: any free one)
  --compression C  the package compression of every reply (default 0: as the client asks)
  --help           this text

commands:
  script FILE              lays another script over the current one
  push NAME JSON [COUNT]   a push to every session, COUNT times
  call METHOD JSON         a request to the latest session; answers with its reply
  keepalive                the request "keepAlive" to the latest session
  drop                     closes every connection
  mute / unmute            drops every byte sent / sends again
  badcrc                   a package with a wrong CRC to the latest session

script: {"method": [rule, ...]}, the first rule whose "when" matches the request's params
answers it; a rule gives "result", "error", "bars", "ticks" or "columns" (requestFromCache),
"delayMs", "noReply", "chunks" and "then" (pushes after the reply); the value "$id" in an
answer stands for the server's next id (1, 2, ...), one per answer, and "$subscriptions" for
the ids the session's subscriptions were given and has not unsubscribed.
tests/support/quote_server_script.h describes every key; tests/data/quote_server_demo.json
serves two markets.
)";

}  // namespace

int main(int argc, char** argv) {
  testsupport::QuoteTestServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (flag == "--script") {
      options.scripts.push_back(testsupport::optionValue(argc, argv, i));
    } else if (flag == "--log") {
      options.logPath = testsupport::optionValue(argc, argv, i);
    } else if (flag == "--port") {
      options.port = testsupport::numberOption<uint16_t>(argc, argv, i);
    } else if (flag == "--compression") {
      options.compression = testsupport::numberOption<int>(argc, argv, i, 0, 255);
    } else {
      testsupport::commandLineError("unknown option " + flag);
    }
  }
  // Nothing configures logging here: log4cxx's complaint about that would be the only thing on
  // stderr.
  utils::CLogCenter::instance()->quietUnconfigured();
  try {
    testsupport::QuoteTestServer server(options);
    std::cout << server.port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      std::cout << server.command(line) << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 2;
  }
  return 0;
}
