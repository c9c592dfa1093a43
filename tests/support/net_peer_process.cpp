/*
 * Runs an external program as a child process for tests. Its stdout and stderr go to a log file,
 * and its stdin optionally comes from a pipe the test writes to. The waits on exit, on the first
 * log line and on a listening port all poll. Each one stops early when the child has exited, and
 * reap caches the exit status so the pid is waited on only once. The destructor closes the input
 * and terminates the child's process group. freeLoopbackPort and isListening probe loopback ports,
 * and findProgram finds an executable by name on PATH and a few sbin folders.
 */
#include "tests/support/net_peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

// Address and port are stored in network byte order.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

NetPeerProcess::NetPeerProcess(const std::string& program,
                               const std::vector<std::string>& arguments,
                               const std::string& logPath, bool pipeInput)
    : logPath_(logPath) {
  // execv needs a null-terminated array of char pointers, with the program itself as argv[0]. It
  // does not search PATH, so program must be a path.
  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // O_CLOEXEC closes this descriptor in the child at exec. The dup2 copies onto 1 and 2 do not
  // carry the flag, so they stay open.
  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) throw std::runtime_error("cannot open " + logPath);
  int pipeEnds[2] = {-1, -1};
  // Both pipe ends are close-on-exec. Only the read end's copy on descriptor 0 survives exec in
  // the child.
  if (pipeInput && ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    ::close(log);
    throw std::runtime_error("pipe failed");
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // In the child, setpgid puts it in a new process group whose id is its pid, which the destructor
  // signals as -pid. If exec fails, _exit(127) ends the child without running the parent's exit
  // handlers.
  if (pid_ == 0) {
    if (pipeInput) ::dup2(pipeEnds[0], 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::setpgid(0, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(log);
  // The parent closes its copy of the read end and keeps the write end as the child's stdin.
  if (pipeInput) {
    ::close(pipeEnds[0]);
    input_ = pipeEnds[1];
  }
}

NetPeerProcess::~NetPeerProcess() {
  // Closing the input first gives a child that reads stdin an end of file.
  closeInput();
  if (pid_ <= 0 || exitStatus_) return;  // a reaped pid may already belong to another process
  // The whole group: a forking daemon's children go too.
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  // Waits up to about one second after SIGTERM, polling every 10 ms.
  for (int i = 0; i < 100; ++i) {
    // Once the child is reaped, any group members still alive get SIGKILL.
    if (reap(WNOHANG)) {
      ::kill(-pid_, SIGKILL);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  // After SIGKILL, waits without a limit.
  reap(0);
}

// Stores the raw waitpid status, which is decoded with the WIFEXITED and WEXITSTATUS macros, and
// returns true once it is known.
bool NetPeerProcess::reap(int options) {
  if (exitStatus_) return true;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs and -1 on error. Both give false.
  if (pid_ <= 0 || ::waitpid(pid_, &status, options) != pid_) return false;
  exitStatus_ = status;
  return true;
}

bool NetPeerProcess::running() { return pid_ > 0 && !reap(WNOHANG); }

void NetPeerProcess::closeInput() {
  if (input_ < 0) return;
  ::close(input_);
  input_ = -1;
}

bool NetPeerProcess::writeInput(const std::string& text) {
  std::size_t done = 0;
  // Loops over partial writes and retries after EINTR. Empty text with an open input returns true,
  // and a closed input returns false.
  while (input_ >= 0 && done < text.size()) {
    const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return input_ >= 0;
}

std::optional<int> NetPeerProcess::waitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every 5 ms. The returned value is the raw wait status, not the exit code.
  while (!reap(WNOHANG)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exitStatus_;
}

std::optional<std::string> NetPeerProcess::waitFirstLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rereads the whole log on every poll and returns the text before the first newline.
    const std::string text = log();
    const std::size_t end = text.find('\n');
    if (end != std::string::npos) return text.substr(0, end);
    // Gives up when the child has exited or the deadline has passed.
    if (!running() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool NetPeerProcess::waitListening(uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Tries a connection before the running check, so a port already open is reported even if the
    // child has just exited.
    if (isListening(port)) return true;
    if (!running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string NetPeerProcess::log() const {
  // A missing log file reads as empty text.
  std::ifstream in(logPath_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string findProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The sbin folders come after PATH, so a match on PATH wins. Empty PATH entries are skipped.
  path += ":/usr/local/sbin:/usr/sbin:/sbin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    // Returns the first candidate the process may execute, or an empty string when none is found.
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// Ports for peers that the tests start come from below the kernel's ephemeral range, picked at
// random: a port handed out by bind(0) and closed again can be taken at once by a parallel
// test's bind(0) or by an outgoing connection, and the peer then fails to listen on it, or
// another test's peer answers in its place.
uint16_t freeLoopbackPort() {
  static std::mutex mutex;
  // One generator for all threads, guarded by the mutex. The pid in the seed separates parallel
  // test processes.
  static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> range(10000, 29999);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    uint16_t port;
    {
      std::lock_guard<std::mutex> lock(mutex);
      port = static_cast<uint16_t>(range(random));
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in address = loopback(port);
    // A successful bind shows the port is unused at that moment. The socket closes at once, so the
    // port can still be taken before the peer binds it.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (free) return port;
  }
  // Reached after 1000 ports were all in use, or when no socket could be created.
  throw std::runtime_error("no free port");
}

bool isListening(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address = loopback(port);
  // A connect succeeds only when something listens on the port. The connection is closed right
  // away.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace testsupport
