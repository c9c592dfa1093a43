#include "utils/thread_pool.h"

#include <exception>

#include "bson/bsonobj.h"
#include "utils/forced_unwind.h"
#include "utils/gk_error.h"
#include "utils/gklog.h"

namespace utils {

void runIoService(boost::asio::io_context& service) {
  for (;;) {
    try {
      service.run();
      return;
    } catch (const std::exception& e) {
      GKLOG_AT(kLogError, &service, "utils::runIoService", "handler failed: %1%", e.what());
    } catch (const bson::BSONObj& error) {
      // The RPC layers throw their error documents as they are.
      GKLOG_AT(kLogError, &service, "utils::runIoService", "handler failed: %1%",
               error.jsonString());
    } catch (const GKError& error) {
      GKLOG_AT(kLogError, &service, "utils::runIoService", "handler failed: %1% %2%",
               error.getErrorId(), error.getErrorMsg());
    } catch (...) {
      utils::rethrowForcedUnwind();
      GKLOG_AT(kLogError, &service, "utils::runIoService", "handler failed: unknown error");
    }
  }
}

ThreadPool::ThreadPool(int32_t threadCount)
    : service_(std::make_shared<boost::asio::io_context>()),
      work_(boost::asio::make_work_guard(*service_)),
      threadCount_(threadCount) {}

ThreadPool::~ThreadPool() {
  work_.reset();
  service_->stop();
  std::lock_guard<std::mutex> lock(threadsMutex_);
  const std::thread::id self = std::this_thread::get_id();
  for (auto& thread : threads_) {
    if (thread.get_id() == self) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void ThreadPool::start() {
  std::lock_guard<std::mutex> lock(threadsMutex_);
  if (started_) return;
  // Counted from the threads already made, so a retry after a failure does not overshoot.
  while (static_cast<int64_t>(threads_.size()) < threadCount_) {
    // The slot first: a thread must never be made without a place to keep it.
    threads_.emplace_back();
    try {
      threads_.back() =
          startNamedThread("ThreadPool", [service = service_] { runIoService(*service); });
    } catch (...) {
      threads_.pop_back();
      throw;  // the threads made so far stay; started stays unset
    }
  }
  started_ = true;
}

}  // namespace utils
