#pragma once
// Small pieces the RPC client, engine and service tests share.

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "bson/bsonobj.h"
#include "net/request_processor.h"
#include "tests/support/eventually.h"

namespace testsupport {

// Starts this process's engine with two network and two dispatcher threads, unless it runs.
void startTestEngine();

// A peer handler that keeps the params of every request it answers with a fixed reply.
class RecordingHandler {
 public:
  net::RequestHandler answer(bson::BSONObj reply);
  // Answers {success: true}.
  net::RequestHandler answerSuccess();
  std::vector<bson::BSONObj> params();

 private:
  std::mutex mutex_;
  std::vector<bson::BSONObj> params_;
};

}  // namespace testsupport
