// The test quote server as a program, for tests in other languages and in other processes:
//   quote_test_server [--script F]... [--log F] [--port N] [--compression C]
// prints its port on the first line of standard output, then runs one command per input line
// (see tests/support/quote_test_server.h), answering each with one line, until its input ends.
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "tests/support/quote_test_server.h"

int main(int argc, char** argv) {
  testsupport::QuoteTestServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "missing value after " << flag << std::endl;
      return 2;
    }
    const std::string value = argv[++i];
    if (flag == "--script") {
      options.scripts.push_back(value);
    } else if (flag == "--log") {
      options.logPath = value;
    } else if (flag == "--port") {
      options.port = static_cast<uint16_t>(std::stoi(value));
    } else if (flag == "--compression") {
      options.compression = std::stoi(value);
    } else {
      std::cerr << "unknown option " << flag << std::endl;
      return 2;
    }
  }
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
