#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "utils/thread_name.h"

namespace utils {

// Runs the service's loop until it is stopped. A handler that throws anything (a standard
// exception, an error document, an error value) is logged at ERROR and the loop goes on, so one
// bad handler does not end the thread (or the process). Thread cancellation still unwinds.
void runIoService(boost::asio::io_context& service);

// Starts a thread that carries the name from its first instruction (so nothing it logs or
// shows ever has another) and, once this returns, to every observer as well.
template <typename Body>
std::thread startNamedThread(const char* name, Body body) {
  std::thread thread([name, body = std::move(body)]() mutable {
    setCurrentThreadName(name);
    body();
  });
  setThreadName(thread.native_handle(), name);
  return thread;
}

// A fixed number of threads, all named "ThreadPool", running the loop of one I/O service.
// Always owned by a shared pointer.
class ThreadPool : public boost::enable_shared_from_this<ThreadPool> {
 public:
  explicit ThreadPool(int32_t threadCount);

  // Stops the service and joins the threads, each after its current handler; queued handlers
  // are dropped. When the last owner lets go on a pool thread, that thread is not joined (it
  // cannot finish while it waits for itself): it ends on its own, keeping the service alive.
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Starts the threads; a second call starts none. After a failed call (no thread could be
  // made) a further call starts only the missing threads.
  void start();

  boost::asio::io_context& ioService() { return *service_; }

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  // Shared with the threads, so a thread that outlives the pool still has its loop.
  std::shared_ptr<boost::asio::io_context> service_;
  std::optional<WorkGuard> work_;
  std::mutex threadsMutex_;
  std::vector<std::thread> threads_;
  int32_t threadCount_;
  bool started_ = false;
};

}  // namespace utils
