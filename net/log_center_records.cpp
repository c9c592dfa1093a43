/*
 * Converts the log center's two record types to and from BSON through one field table per type.
 * Each X-macro list names the members in wire order. forEachField expands a list into one call per
 * member, with the member's own name as the key, and overloads chosen by each member's type do the
 * appending or the reading. Writers build embedded documents inside the caller's builder, while
 * readers fill a new record. Lists are read by position from arrays, and the map form goes through
 * forEachFlatPair.
 */
#include "net/log_center_records.h"

#include <boost/make_shared.hpp>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "bson/bsonarraybuilder.h"
#include "bson/bsonobjiterator.h"
#include "net/bson_flat_map.h"
#include "utils/bson_rpc_types.h"

namespace net {

using bson::BSONElement;
using bson::BSONObj;

// One row per field, in wire order; the key is the member's name and its type picks the form.
// clang-format off
#define TOPO_INFO_FIELDS(X) \
  X(m_strServer)            \
  X(m_strclient)            \
  X(m_dDelay)               \
  X(m_strStatus)            \
  X(m_nTime)

// A member missing from its list is neither written nor read.
#define REQ_STATIS_FIELDS(X) \
  X(m_strRequest)            \
  X(m_dMaxTime)              \
  X(m_dMinTime)              \
  X(m_dAvgTime)              \
  X(m_dCurrentTime)          \
  X(m_dTotalTime)            \
  X(m_dSpeed)                \
  X(m_dCurrentTraffic)       \
  X(m_dTotalTraffic)         \
  X(m_nCurrentNum)           \
  X(m_nTotalNum)             \
  X(m_nErrorNum)             \
  X(m_nTime)
// clang-format on

namespace {

// Record is const when writing and non-const when reading. Stringizing the member makes key and
// member the same text by construction, and the static_assert rejects any other record type at
// compile time.
template <typename Record, typename Fn>
void forEachField(Record& r, Fn&& fn) {
#define VISIT_FIELD(member) fn(#member, r.member);
  if constexpr (std::is_same_v<std::remove_const_t<Record>, CTopoInfo>) {
    TOPO_INFO_FIELDS(VISIT_FIELD)
  } else {
    static_assert(std::is_same_v<std::remove_const_t<Record>, CReqStatis>);
    REQ_STATIS_FIELDS(VISIT_FIELD)
  }
#undef VISIT_FIELD
}

void appendValue(bson::BSONObjBuilder& b, std::string_view key, const std::string& v) {
  b.append(key, std::string_view(v));
}
// The overload is picked by the member's declared type, so each list entry needs a matching
// appendValue and readValue.
void appendValue(bson::BSONObjBuilder& b, std::string_view key, double v) { b.append(key, v); }
void appendValue(bson::BSONObjBuilder& b, std::string_view key, int32_t v) { b.append(key, v); }

// The utils readers do the conversion and leave the target alone when the key is absent.
void readValue(const BSONObj& doc, std::string_view key, std::string* v) {
  utils::readBsonString(doc, key, v);
}
void readValue(const BSONObj& doc, std::string_view key, double* v) {
  utils::readBsonDouble(doc, key, v);
}
void readValue(const BSONObj& doc, std::string_view key, int32_t* v) {
  utils::readBsonInt(doc, key, v);
}

// The fields of the record into a sub-builder; none for an empty pointer.
template <typename Record>
void appendRecord(bson::BufBuilder& buf, const boost::shared_ptr<Record>& record) {
  // The sub-document is opened on the caller's buffer and closed by done(), so an empty pointer
  // still yields {} under its key rather than no field.
  bson::BSONObjBuilder sub(buf);
  if (record) {
    forEachField(*record,
                 [&sub](std::string_view key, const auto& v) { appendValue(sub, key, v); });
  }
  sub.done();
}

template <typename Record>
boost::shared_ptr<Record> readRecord(const BSONObj& doc) {
  // Starting from a new record is what lets absent fields keep their defaults.
  auto record = boost::make_shared<Record>();
  forEachField(*record, [&doc](std::string_view key, auto& v) { readValue(doc, key, &v); });
  return record;
}

template <typename Record>
void readRecordList(const BSONElement& e, std::vector<boost::shared_ptr<Record>>* out) {
  // Anything but an array leaves *out entirely as it was.
  if (e.type() != bson::Array) return;
  const BSONObj items = e.embeddedObject();
  // For example, [object, 5] read into a list of 3 gives size 2: entry 0 becomes a new record,
  // entry 1 keeps what it held, and entry 2 is dropped.
  out->resize(static_cast<std::size_t>(items.nFields()));
  std::size_t i = 0;
  for (const BSONElement& item : items) {
    if (item.type() == bson::Object) (*out)[i] = readRecord<Record>(item.embeddedObject());
    // i advances for every item, so list positions always match array positions.
    ++i;
  }
}

}  // namespace

void appendTopoInfo(bson::BSONObjBuilder& b, std::string_view name, const CTopoInfoPtr& info) {
  appendRecord(b.subobjStart(name), info);
}

void appendReqStatisList(bson::BSONObjBuilder& b, std::string_view name,
                         const ReqStatisList& reports) {
  bson::BSONArrayBuilder array(b.subarrayStart(name));
  // An empty pointer still adds an empty document, so the array keeps one entry per list position.
  for (const CReqStatisPtr& report : reports) appendRecord(array.subobjStart(), report);
  array.done();
}

CTopoInfoPtr readTopoInfo(const BSONObj& doc) { return readRecord<CTopoInfo>(doc); }
CReqStatisPtr readReqStatis(const BSONObj& doc) { return readRecord<CReqStatis>(doc); }

void readTopoInfoList(const BSONElement& e, TopoInfoList* out) { readRecordList(e, out); }
void readReqStatisList(const BSONElement& e, ReqStatisList* out) { readRecordList(e, out); }

void readReqStatisMap(const BSONElement& e, ReqStatisMap* out) {
  forEachFlatPair(e, [out](const std::string& key, const BSONElement& value) {
    // The first list under a repeated key wins, and a key already in *out before the call is never
    // replaced.
    if (out->count(key) != 0) return;
    ReqStatisList reports;
    readReqStatisList(value, &reports);
    out->emplace(key, std::move(reports));
  });
}

}  // namespace net
