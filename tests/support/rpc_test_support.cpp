/*
 * Starts the process-wide RPC engine once from an in-memory configuration. It also builds request
 * handlers that record each request's params under a mutex before returning a fixed reply.
 */
#include "tests/support/rpc_test_support.h"

#include <boost/make_shared.hpp>
#include <cstdint>
#include <string>

#include "bson/bsonobjbuilder.h"
#include "net/rpc_engine.h"
#include "utils/configuration.h"

namespace testsupport {

void startTestEngine() {
  auto* engine = net::RPCEngine::instance();
  // The engine is initialised only when not yet started, so any number of tests may call this.
  if (engine->isStarted()) return;
  auto configuration = boost::make_shared<utils::Configuration>(std::string(), 1);
  configuration->parse("[app]\nnetThreadNum=2\ndispatcherThreadNum=2\n");
  engine->init(configuration);
}

net::RequestHandler RecordingHandler::answer(bson::BSONObj reply) {
  // The reply and each recorded params are owned copies, so they outlive the buffers they came
  // from. The handler captures this, so the RecordingHandler must outlive every handler it
  // returns.
  return [this, reply = reply.getOwned()](const bson::BSONObj& params, int64_t,
                                          const boost::shared_ptr<net::NetConnection>&) {
    std::lock_guard<std::mutex> lock(mutex_);
    params_.push_back(params.getOwned());
    return reply;
  };
}

net::RequestHandler RecordingHandler::answerSuccess() {
  bson::BSONObjBuilder reply;
  reply.append("success", true);
  return answer(reply.obj());
}

std::vector<bson::BSONObj> RecordingHandler::params() {
  std::lock_guard<std::mutex> lock(mutex_);
  return params_;
}

}  // namespace testsupport
