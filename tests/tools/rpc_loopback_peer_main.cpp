// The loopback RPC peer as a program, for tests in other languages: prints its port on the first
// line of standard output, then serves until its standard input closes.
#include <iostream>
#include <string>

#include "tests/support/rpc_loopback_peer.h"

int main() {
  testsupport::RpcLoopbackPeer peer;
  std::cout << peer.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
