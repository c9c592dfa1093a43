// A reply from the name service or the log center: every field reader over what the BSON
// layer accepts, and the records read back in the form they are written.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bson/bsonobj.h"
#include "bson/bsonobjbuilder.h"
#include "net/log_center_records.h"
#include "net/nameservice_reply.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Written, read and written again, a record list gives the same bytes.
void checkTopoRoundTrip(const net::TopoInfoList& list) {
  for (const net::CTopoInfoPtr& info : list) {
    bson::BSONObjBuilder first;
    net::appendTopoInfo(first, "t", info);
    const bson::BSONObj once = first.obj();
    bson::BSONObjBuilder second;
    net::appendTopoInfo(second, "t", net::readTopoInfo(once["t"].embeddedObject()));
    if (info) check(second.obj().binaryEqual(once));
  }
}

void checkStatisRoundTrip(const net::ReqStatisList& list) {
  bson::BSONObjBuilder first;
  net::appendReqStatisList(first, "r", list);
  const bson::BSONObj once = first.obj();
  net::ReqStatisList back;
  net::readReqStatisList(once["r"], &back);
  check(back.size() == list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i]) continue;
    bson::BSONObjBuilder a, b;
    net::appendReqStatisList(a, "r", {list[i]});
    net::appendReqStatisList(b, "r", {back[i]});
    check(a.obj().binaryEqual(b.obj()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto accepted = bson::BSONObj::tryFromBytes(data, size);
  if (!accepted) return 0;
  const bson::BSONObj& reply = *accepted;

  bool success = false;
  std::string address;
  std::vector<std::string> servers;
  std::map<std::string, std::string> tags;
  net::nameservice::readSuccess(reply, &success);
  net::nameservice::readAddress(reply, &address);
  net::nameservice::readServers(reply, &servers);
  net::nameservice::readTags(reply, &tags);

  for (const bson::BSONElement& e : reply) {
    net::TopoInfoList topo;
    net::readTopoInfoList(e, &topo);
    checkTopoRoundTrip(topo);
    net::ReqStatisMap reports;
    net::readReqStatisMap(e, &reports);
    for (const auto& [service, list] : reports) checkStatisRoundTrip(list);
  }
  return 0;
}
