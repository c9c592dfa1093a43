#pragma once

// The records the log center files, and their BSON forms. A record travels as an embedded
// document whose keys are its member names; a reader starts from a new record, so a field that
// is absent keeps its default and one of another type converts as the named-field readers do.

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bson/bsonelement.h"
#include "bson/bsonobj.h"
#include "bson/bsonobjbuilder.h"
#include "net/traffic_watch.h"

namespace net {

// The state of the clients of one name, as one process sees them.
struct CTopoInfo {
  std::string m_strServer;  // the name under which the engine keeps the clients
  std::string m_strclient;  // the name the reporting process reports under
  double m_dDelay = std::numeric_limits<double>::max();   // mean delay of the connected, seconds
  std::string m_strStatus;                                // "断开" when none is connected
  int32_t m_nTime = std::numeric_limits<int32_t>::max();  // seconds since 1970
};
using CTopoInfoPtr = boost::shared_ptr<CTopoInfo>;

using TopoInfoList = std::vector<CTopoInfoPtr>;
using ReqStatisList = std::vector<CReqStatisPtr>;
using ReqStatisMap = std::map<std::string, ReqStatisList>;

// The record as an embedded document under name; an empty pointer gives an empty document.
void appendTopoInfo(bson::BSONObjBuilder& b, std::string_view name, const CTopoInfoPtr& info);
// The records as an array of embedded documents, in list order.
void appendReqStatisList(bson::BSONObjBuilder& b, std::string_view name,
                         const ReqStatisList& reports);

CTopoInfoPtr readTopoInfo(const bson::BSONObj& doc);
CReqStatisPtr readReqStatis(const bson::BSONObj& doc);

// Only an array is read: the list is resized to its length and entry i becomes a new record
// when element i is an embedded document; otherwise the entry keeps what it held.
void readTopoInfoList(const bson::BSONElement& e, TopoInfoList* out);
void readReqStatisList(const bson::BSONElement& e, ReqStatisList* out);
// The flat map [service, [record, ...], ...]; a value that is not an array gives an empty list.
void readReqStatisMap(const bson::BSONElement& e, ReqStatisMap* out);

}  // namespace net
