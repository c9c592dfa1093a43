#pragma once

// One push of a quote subscription, as the client's receivers get it.

#include <boost/function.hpp>
#include <cstdint>

#include "bson/bsonobj.h"

namespace se {

struct QuotePush {
  enum class Kind { Quote, Quote2, WholeQuote };
  Kind kind = Kind::Quote;
  int64_t seq = 0;
  int historyArrived = 0;  // Quote and Quote2 only
  int dataBackType = 0;
  int64_t period = 0;
  int metaId = 0;
  bson::BSONObj data;  // quoteData, or the whole-quote push's datas
};

// The receiver of one subscription's pushes.
using QuoteSink = boost::function<void(const QuotePush& push)>;

}  // namespace se
