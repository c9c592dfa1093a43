#include "net/rpc_logcenter_client.h"

#include <boost/make_shared.hpp>
#include <exception>
#include <utility>

#include "bson/bsonobjbuilder.h"
#include "net/rpc_client.h"
#include "utils/bson_rpc_types.h"
#include "utils/error_bson.h"
#include "utils/gklog.h"

namespace net {

using bson::BSONObj;
using bson::BSONObjBuilder;

namespace {

BSONObj notConnected() { return utils::makeErrorBson(kNotConnectedError); }

// What a reply handler reports when reading the reply's fields failed.
BSONObj fieldParseError() {
  BSONObjBuilder b(64);
  b.append("error", "字段解析错误");
  return b.obj();
}

void noParams(BSONObjBuilder& /*params*/) {}

void readSuccess(const BSONObj& reply, bool* success) {
  utils::readBsonBool(reply, "success", success);
}

// Reads a reply into results that start at their defaults (reset reverts them); returns the
// error document the callback gets.
template <typename Read, typename Reset>
BSONObj readReply(const BSONObj& error, Read&& read, Reset&& reset) {
  if (!error.isEmpty()) return error;
  try {
    read();
    return error;
  } catch (const std::exception&) {
    reset();
    return fieldParseError();
  }
}

}  // namespace

rpc_logcenter_client::rpc_logcenter_client(boost::shared_ptr<RPCClient> client,
                                           boost::shared_ptr<CTrafficWatch> watch)
    : client_(std::move(client)), watch_(std::move(watch)) {
  if (client_) {
    client_->setPushCallback(
        [](const std::string& method, const BSONObj& params) { onPush(method, params); });
  }
}

rpc_logcenter_client::~rpc_logcenter_client() = default;

boost::shared_ptr<const void> rpc_logcenter_client::lifeline() const { return {}; }

std::string rpc_logcenter_client::copyText(std::string text) { return text; }

boost::shared_ptr<IRPCParamBuilder> rpc_logcenter_client::createParamBuilder() {
  return makeParamBuilder();
}

BSONObj rpc_logcenter_client::callSync(const std::string& method, IRPCParamBuilder& builder,
                                       unsigned code) {
  if (!client_) throw notConnected();
  return client_->call(method, builder, code);
}

void rpc_logcenter_client::callAsync(const std::string& method, IRPCParamBuilder& builder,
                                     IoserviceResult::Callback handler, unsigned code) {
  if (!client_) {
    if (handler) handler(BSONObj(), notConnected(), true);
    return;
  }
  client_->callAsync(method, builder, std::move(handler), code);
}

BSONObj rpc_logcenter_client::callSyncMulti(const std::string& method, IRPCParamBuilder& builder,
                                            IoserviceResult::Callback handler, int64_t* sequence) {
  if (!client_) throw notConnected();
  return client_->callMulti(method, builder, std::move(handler), sequence);
}

void rpc_logcenter_client::callAsyncMulti(const std::string& method, IRPCParamBuilder& builder,
                                          IoserviceResult::Callback handler) {
  if (!client_) {
    if (handler) handler(BSONObj(), notConnected(), true);
    return;
  }
  client_->callAsyncMulti(method, builder, std::move(handler));
}

void rpc_logcenter_client::onPush(const std::string& /*method*/, const BSONObj& /*params*/) {}

void rpc_logcenter_client::record(const std::string& name, int bytes) {
  if (watch_) watch_->record(name, bytes);
}

void rpc_logcenter_client::answerSuccess(const char* recordName, const BSONObj& reply,
                                         const BSONObj& error, const SuccessCallback& callback) {
  bool success = false;
  const BSONObj outcome = readReply(
      error, [&] { readSuccess(reply, &success); }, [&] { success = false; });
  if (callback) callback(success, outcome);
  record(recordName, reply.objsize());
}

template <typename Fill>
void rpc_logcenter_client::sendAsync(const char* method, Fill&& fill,
                                     IoserviceResult::Callback handler, unsigned code) {
  if (!client_) {
    handler(BSONObj(), notConnected(), true);
    return;
  }
  const boost::shared_ptr<IRPCParamBuilder> builder = createParamBuilder();
  builder->setFunc(method);
  fill(builder->params());
  builder->done();
  record(method, builder->obj().objsize());
  callAsync(method, *builder, std::move(handler), code);
}

template <typename Fill, typename Read>
void rpc_logcenter_client::sendSync(const char* method, Fill&& fill, Read&& read, BSONObj* error,
                                    unsigned code) {
  if (!client_) {
    if (error != nullptr) *error = notConnected();
    return;
  }
  const boost::shared_ptr<IRPCParamBuilder> builder = createParamBuilder();
  builder->setFunc(method);
  fill(builder->params());
  builder->done();
  try {
    read(callSync(method, *builder, code));
  } catch (const BSONObj& thrown) {
    if (error != nullptr) *error = thrown;
  }
}

// "connect" and "disconnect" are answered by the RPC client itself and carry no parameters.

void rpc_logcenter_client::connect(BSONObj* error) {
  if (!client_) {
    if (error != nullptr) *error = notConnected();
    return;
  }
  try {
    const BSONObj reply = client_->call("connect", BSONObj(), 0);
    if (error != nullptr) *error = reply;
  } catch (const BSONObj& thrown) {
    if (error != nullptr) *error = thrown;
  }
}

void rpc_logcenter_client::connect(ErrorCallback callback) {
  auto handler = [this, keep = lifeline(), callback](const BSONObj& reply, const BSONObj& error,
                                                     bool first) {
    on_connect(reply, error, first, callback);
  };
  if (!client_) {
    handler(BSONObj(), notConnected(), true);
    return;
  }
  client_->callAsyncMulti("connect", BSONObj(), handler);
}

void rpc_logcenter_client::on_connect(const BSONObj& /*reply*/, const BSONObj& error,
                                      bool /*first*/, ErrorCallback callback) {
  if (callback) callback(error);
}

void rpc_logcenter_client::disconnect(bool& success, BSONObj* error) {
  if (!client_) {
    if (error != nullptr) *error = notConnected();
    return;
  }
  try {
    readSuccess(client_->call("disconnect", BSONObj(), 0), &success);
  } catch (const BSONObj& thrown) {
    if (error != nullptr) *error = thrown;
  }
}

void rpc_logcenter_client::disconnect(SuccessCallback callback) {
  auto handler = [this, keep = lifeline(), callback](const BSONObj& reply, const BSONObj& error,
                                                     bool first) {
    on_disconnect(reply, error, first, callback);
  };
  if (!client_) {
    handler(BSONObj(), notConnected(), true);
    return;
  }
  client_->callAsync("disconnect", BSONObj(), handler, 0);
}

void rpc_logcenter_client::on_disconnect(const BSONObj& reply, const BSONObj& error, bool /*first*/,
                                         SuccessCallback callback) {
  bool success = false;
  if (error.isEmpty()) readSuccess(reply, &success);
  if (callback) callback(success, error);
}

namespace {

auto logParams(const std::string& serviceTag, const std::string& content, const std::string& typeID,
               const std::string& logLevel) {
  return [&](BSONObjBuilder& params) {
    params.append("serviceTag", serviceTag);
    params.append("content", content);
    params.append("typeID", typeID);
    params.append("logLevel", logLevel);
  };
}

auto topoParams(const CTopoInfoPtr& info) {
  return [&info](BSONObjBuilder& params) { appendTopoInfo(params, "topoInfoPtr", info); };
}

auto reqStatisParams(const std::string& service, const ReqStatisList& reports) {
  return [&](BSONObjBuilder& params) {
    params.append("service", service);
    appendReqStatisList(params, "reports", reports);
  };
}

}  // namespace

void rpc_logcenter_client::writeLog(std::string serviceTag, std::string content, std::string typeID,
                                    std::string logLevel, bool& success, BSONObj* error,
                                    unsigned code) {
  sendSync(
      "writeLog", logParams(serviceTag, content, typeID, logLevel),
      [&success](const BSONObj& reply) { readSuccess(reply, &success); }, error, code);
}

void rpc_logcenter_client::writeLog(std::string serviceTag, std::string content, std::string typeID,
                                    std::string logLevel, SuccessCallback callback, unsigned code) {
  auto handler = [this, keep = lifeline(), callback](const BSONObj& reply, const BSONObj& error,
                                                     bool first) {
    on_writeLog(reply, error, first, callback);
  };
  sendAsync("writeLog", logParams(serviceTag, content, typeID, logLevel), handler, code);
}

void rpc_logcenter_client::on_writeLog(const BSONObj& reply, const BSONObj& error, bool /*first*/,
                                       SuccessCallback callback) {
  answerSuccess("on_writeLog", reply, error, callback);
}

void rpc_logcenter_client::writeTopoInfo(CTopoInfoPtr info, bool& success, BSONObj* error,
                                         unsigned code) {
  sendSync(
      "writeTopoInfo", topoParams(info),
      [&success](const BSONObj& reply) { readSuccess(reply, &success); }, error, code);
}

void rpc_logcenter_client::writeTopoInfo(CTopoInfoPtr info, SuccessCallback callback,
                                         unsigned code) {
  auto handler = [this, keep = lifeline(), callback](const BSONObj& reply, const BSONObj& error,
                                                     bool first) {
    on_writeTopoInfo(reply, error, first, callback);
  };
  sendAsync("writeTopoInfo", topoParams(info), handler, code);
}

void rpc_logcenter_client::on_writeTopoInfo(const BSONObj& reply, const BSONObj& error,
                                            bool /*first*/, SuccessCallback callback) {
  answerSuccess("on_writeTopoInfo", reply, error, callback);
}

void rpc_logcenter_client::queryTopoInfo(TopoInfoList& topoInfoPtrs, bool& success, BSONObj* error,
                                         unsigned code) {
  sendSync(
      "queryTopoInfo", noParams,
      [&](const BSONObj& reply) {
        readTopoInfoList(reply.getField("topoInfoPtrs"), &topoInfoPtrs);
        readSuccess(reply, &success);
      },
      error, code);
}

void rpc_logcenter_client::queryTopoInfo(TopoInfoCallback callback, unsigned code) {
  auto handler = [this, keep = lifeline(), callback](const BSONObj& reply, const BSONObj& error,
                                                     bool first) {
    on_queryTopoInfo(reply, error, first, callback);
  };
  sendAsync("queryTopoInfo", noParams, handler, code);
}

void rpc_logcenter_client::on_queryTopoInfo(const BSONObj& reply, const BSONObj& error,
                                            bool /*first*/, TopoInfoCallback callback) {
  TopoInfoList topoInfoPtrs;
  bool success = false;
  const BSONObj outcome = readReply(
      error,
      [&] {
        readTopoInfoList(reply.getField("topoInfoPtrs"), &topoInfoPtrs);
        readSuccess(reply, &success);
      },
      [&] {
        topoInfoPtrs.clear();
        success = false;
      });
  if (callback) callback(topoInfoPtrs, success, outcome);
  record("on_queryTopoInfo", reply.objsize());
}

void rpc_logcenter_client::writeReqStatis(std::string service, const ReqStatisList& reports,
                                          bool& success, BSONObj* error, unsigned code) {
  sendSync(
      "writeReqStatis", reqStatisParams(service, reports),
      [&success](const BSONObj& reply) { readSuccess(reply, &success); }, error, code);
}

void rpc_logcenter_client::writeReqStatis(std::string service, const ReqStatisList& reports,
                                          SuccessCallback callback, unsigned code) {
  auto handler = [this, keep = lifeline(), callback](const BSONObj& reply, const BSONObj& error,
                                                     bool first) {
    on_writeReqStatis(reply, error, first, callback);
  };
  sendAsync("writeReqStatis", reqStatisParams(service, reports), handler, code);
}

void rpc_logcenter_client::on_writeReqStatis(const BSONObj& reply, const BSONObj& error,
                                             bool /*first*/, SuccessCallback callback) {
  answerSuccess("on_writeReqStatis", reply, error, callback);
}

void rpc_logcenter_client::queryReqStatis(ReqStatisMap& reports, bool& success, BSONObj* error,
                                          unsigned code) {
  sendSync(
      "queryReqStatis", noParams,
      [&](const BSONObj& reply) {
        readReqStatisMap(reply.getField("reports"), &reports);
        readSuccess(reply, &success);
      },
      error, code);
}

void rpc_logcenter_client::queryReqStatis(ReqStatisMapCallback callback, unsigned code) {
  auto handler = [this, keep = lifeline(), callback](const BSONObj& reply, const BSONObj& error,
                                                     bool first) {
    on_queryReqStatis(reply, error, first, callback);
  };
  sendAsync("queryReqStatis", noParams, handler, code);
}

void rpc_logcenter_client::on_queryReqStatis(const BSONObj& reply, const BSONObj& error,
                                             bool /*first*/, ReqStatisMapCallback callback) {
  ReqStatisMap reports;
  bool success = false;
  const BSONObj outcome = readReply(
      error,
      [&] {
        readReqStatisMap(reply.getField("reports"), &reports);
        readSuccess(reply, &success);
      },
      [&] {
        reports.clear();
        success = false;
      });
  if (callback) callback(reports, success, outcome);
  record("on_queryReqStatis", reply.objsize());
}

CLogCenterClient::CLogCenterClient(boost::shared_ptr<RPCClient> client,
                                   boost::shared_ptr<CTrafficWatch> watch)
    : rpc_logcenter_client(std::move(client), std::move(watch)) {}

CLogCenterClient::~CLogCenterClient() = default;

boost::shared_ptr<const void> CLogCenterClient::lifeline() const { return weak_from_this().lock(); }

void CLogCenterClient::start() {
  boost::shared_ptr<CLogCenterClient> self = shared_from_this();
  connect(ErrorCallback([self](const BSONObj& error) { self->onConnect(error); }));
}

void CLogCenterClient::onConnect(const BSONObj& error) {
  if (!error.isEmpty()) {
    {
      std::lock_guard<std::recursive_mutex> lock(lock_);
      connected_.store(false, std::memory_order_release);
    }
    GKLOG_PRINTF(utils::kLogTrace, "connect logCenter is error, errorMsg: %s",
                 error.jsonString().c_str());
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(lock_);
  for (const boost::shared_ptr<CLogInfo>& queued : queue_) {
    if (queued) sendLogLocked(*queued);
  }
  queue_.clear();
  connected_.store(true, std::memory_order_release);
}

void CLogCenterClient::queueLog(const boost::shared_ptr<CLogInfo>& record) {
  if (!record) return;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (connected_.load(std::memory_order_relaxed)) {
    sendLogLocked(*record);
  } else {
    queue_.push_back(record);
  }
}

std::size_t CLogCenterClient::queuedCount() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return queue_.size();
}

void CLogCenterClient::sendLogLocked(const CLogInfo& record) {
  boost::shared_ptr<CLogCenterClient> self = shared_from_this();
  writeLog(record.serviceTag, record.content, record.typeID, record.logLevel,
           SuccessCallback(
               [self](bool success, const BSONObj& error) { self->onWriteLog(success, error); }),
           0);
}

// A record the log center refused is dropped once its failure is logged.
void CLogCenterClient::onWriteLog(bool success, const BSONObj& error) {
  if (success && error.isEmpty()) return;
  GKLOG_PRINTF(utils::kLogError, "writeLog error, errorMsg: %s", error.jsonString().c_str());
}

}  // namespace net
