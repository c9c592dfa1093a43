#pragma once

// Builds an outgoing request document {func, params} in place in the vector that becomes its
// package, so the package needs no copy of the document. One builder per request, used by one
// thread: setFunc, params() and its fields, done(), then allocator() to send or obj() to read.

#include <boost/shared_ptr.hpp>
#include <memory>
#include <vector>

#include "bson/bsonobj.h"
#include "bson/bsonobjbuilder.h"
#include "bson/bufbuilder.h"
#include "net/net_package.h"

namespace net {

class IRPCParamBuilder {
 public:
  virtual ~IRPCParamBuilder() = default;
  virtual void setFunc(const char* name) = 0;
  // The builder of "params"; the first call writes its header.
  virtual bson::BSONObjBuilder& params() = 0;
  // Closes params and the document; 10334 for a size outside 1..0x8020000.
  virtual void done() = 0;
  // Holds the finished document behind 12 free bytes; packing overwrites it.
  virtual NetPackageAlloc& allocator() = 0;
  // The finished document (empty before done), owned; read it before the package is packed.
  virtual bson::BSONObj obj() = 0;
};

class RPCCommonParamBuilder : public IRPCParamBuilder {
 public:
  static constexpr int kInitialSize = 512;

  RPCCommonParamBuilder();
  RPCCommonParamBuilder(const RPCCommonParamBuilder&) = delete;
  RPCCommonParamBuilder& operator=(const RPCCommonParamBuilder&) = delete;

  void setFunc(const char* name) override;
  bson::BSONObjBuilder& params() override;
  void done() override;
  NetPackageAlloc& allocator() override { return alloc_; }
  bson::BSONObj obj() override;

 private:
  // Declaration order is construction order: each member builds on the one before.
  std::vector<char> buffer_;
  NetPackageAlloc alloc_;
  bson::BufBuilder bufBuilder_;
  bson::BSONObjBuilder topBuilder_;
  std::unique_ptr<bson::BSONObjBuilder> paramsBuilder_;
  bson::BSONObj result_;
};

// A fresh builder for one request.
boost::shared_ptr<IRPCParamBuilder> makeParamBuilder();

}  // namespace net
