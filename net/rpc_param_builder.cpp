#include "net/rpc_param_builder.h"

#include <boost/make_shared.hpp>

namespace net {

RPCCommonParamBuilder::RPCCommonParamBuilder()
    : alloc_(buffer_), bufBuilder_(alloc_, kInitialSize), topBuilder_(bufBuilder_) {}

void RPCCommonParamBuilder::setFunc(const char* name) { topBuilder_.append("func", name); }

bson::BSONObjBuilder& RPCCommonParamBuilder::params() {
  if (!paramsBuilder_) {
    // Type 4 holding named fields: what the peer reads as either form.
    paramsBuilder_ = std::make_unique<bson::BSONObjBuilder>(topBuilder_.subarrayStart("params"));
  }
  return *paramsBuilder_;
}

void RPCCommonParamBuilder::done() {
  if (paramsBuilder_) paramsBuilder_->done();
  result_ = topBuilder_.done();
}

bson::BSONObj RPCCommonParamBuilder::obj() {
  // The view points into buffer_, which packing overwrites: the copy is made once and kept.
  if (!result_.isOwned()) result_ = result_.getOwned();
  return result_;
}

boost::shared_ptr<IRPCParamBuilder> makeParamBuilder() {
  return boost::make_shared<RPCCommonParamBuilder>();
}

}  // namespace net
