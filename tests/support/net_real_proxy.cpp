/*
 * Starts one of three installed proxy programs on a loopback port for a test, set up for that
 * program. startRealProxy maps the kind to a program name with realProxyProgram and looks it up
 * with findProgram; it returns null when the program is absent, so a test can skip. The kTinyproxy
 * and kDante programs get a configuration file written into dir, while kMicrosocks takes
 * everything on its command line. The process is then wrapped in a NetPeerProcess that logs into
 * dir, and the call blocks in waitListening until the port accepts.
 */
#include "tests/support/net_real_proxy.h"

#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

// Replaces any file of that name and returns its path, so the result can go straight into an
// argument list.
std::string writeFile(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << text;
  return path;
}

}  // namespace

const char* realProxyProgram(RealProxy kind) {
  switch (kind) {
    case RealProxy::kTinyproxy:
      return "tinyproxy";
    case RealProxy::kMicrosocks:
      return "microsocks";
    case RealProxy::kDante:
      return "danted";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

std::unique_ptr<NetPeerProcess> startRealProxy(RealProxy kind, uint16_t port,
                                               const std::string& dir, const std::string& user,
                                               const std::string& password) {
  const std::string name = realProxyProgram(kind);
  const std::string program = findProgram(name);
  if (program.empty()) return nullptr;
  const std::string portText = std::to_string(port);
  // Only under root do the configurations name an unprivileged user and group to run as; otherwise
  // the program keeps the test's own user.
  const bool root = ::geteuid() == 0;
  std::vector<std::string> arguments;
  switch (kind) {
    case RealProxy::kTinyproxy: {
      std::string config = "Port " + portText +
                           "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\nMaxClients 20\n"
                           "Allow 127.0.0.1\n";
      if (root) config += "User nobody\nGroup nogroup\n";
      if (!user.empty()) config += "BasicAuth " + user + " " + password + "\n";
      // The port is part of the file name, so instances on different ports can share one dir
      // without overwriting each other's configuration.
      arguments = {"-d", "-c", writeFile(dir, "tinyproxy" + portText + ".conf", config)};
      break;
    }
    case RealProxy::kMicrosocks:
      arguments = {"-i", "127.0.0.1", "-p", portText};
      // Credentials are added only when a user is given; an empty password with a non-empty user
      // is still passed on.
      if (!user.empty()) arguments.insert(arguments.end(), {"-u", user, "-P", password});
      break;
    case RealProxy::kDante: {
      std::string config = "logoutput: stderr\ninternal: 127.0.0.1 port = " + portText +
                           "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n";
      if (root) config += "user.privileged: root\nuser.unprivileged: nobody\n";
      config +=
          "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
          "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  protocol: tcp\n"
          "  command: connect\n}\n";
      arguments = {"-f", writeFile(dir, "danted" + portText + ".conf", config), "-N", "1"};
      break;
    }
  }
  // The log is also named by port; for port 40123 it is dir/<name>40123.log.
  auto process =
      std::make_unique<NetPeerProcess>(program, arguments, dir + "/" + name + portText + ".log");
  // The log is read into the message before the throw, and the unique_ptr is then destroyed during
  // unwinding, so NetPeerProcess's destructor stops the program.
  if (!process->waitListening(port)) {
    throw std::runtime_error(name + " did not start:\n" + process->log());
  }
  return process;
}

}  // namespace testsupport
