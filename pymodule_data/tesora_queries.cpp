/*
 * Bodies of the Tesora query methods: each sends one request through call or result and turns the
 * reply into a Python value, or returns it raw or as JSON text. call reads the client's session at
 * the moment of the request and runs the stub through syncCall; result keeps only the first value
 * of the reply tuple. Methods with a date range check it with requestRange first, and an
 * unparsable text returns an empty result without sending anything. getBsonData and getAppDir make
 * no request at all.
 */
#include "pymodule_data/tesora_queries.h"

#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "client/async_caller.h"
#include "client/bson_data_file.h"
#include "client/document_argument.h"
#include "client/record_reader.h"
#include "client/request_helpers.h"
#include "pyboundary/interpreter_lock.h"
#include "pymodule_data/record_dicts.h"

namespace pymodule_data {

namespace queries {

namespace {

namespace stub = se::stub;

// The one blocking-call path: the client's current session (none while not connected, which
// fails at once with 200000), the stub, and a wait of the configured time-out. Returns the
// reply's values, the error document last.
template <typename Stub, typename... Args>
auto call(TesoraObject& self, Stub method, const Args&... args) {
  se::Tesora& client = *self.client;
  return se::syncCall(method, client, client.session(), args...);
}

// The first value of a reply.
template <typename Stub, typename... Args>
auto result(TesoraObject& self, Stub method, const Args&... args) {
  // The remaining values of the tuple, the error document among them, are discarded here.
  return std::get<0>(call(self, method, args...));
}

// A request's time range from its texts; false for a text that is neither empty nor 8 or 14
// digits, in which case nothing is sent.
bool requestRange(const Str& start, const Str& end, int64_t* startMs, int64_t* endMs) {
  *startMs = se::kOpenStartMs;
  *endMs = se::kOpenEndMs;
  // Each bound is parsed only when given: an empty text keeps the open value set above, so ("",
  // "") asks for the whole range.
  if (!start.empty() && !se::parseDateTimeText(start, false, *startMs)) return false;
  // A bad end returns false even after *startMs was written; every caller discards both values on
  // false.
  if (!end.empty() && !se::parseDateTimeText(end, true, *endMs)) return false;
  return true;
}

// pybind11 copies objsize bytes from objdata into the Python object, so the result does not depend
// on the reply's buffer once this returns.
py::bytes bytesOf(const bson::BSONObj& doc) {
  return py::bytes(doc.objdata(), static_cast<std::size_t>(doc.objsize()));
}

}  // namespace

StrList getIndustry(TesoraObject& self, const Str& name) {
  return result(self, stub::getIndustry, name);
}

StrList getStockListInSector(TesoraObject& self, const Str& sector, int32_t realtime) {
  return result(self, stub::getStockListInSector, sector, realtime);
}

std::map<Str, double> getWeightInIndex(TesoraObject& self, const Str& index) {
  return result(self, stub::getWeightInIndex, index);
}

py::object getFinancialData(TesoraObject& self, const StrList& codes, const StrList& tables,
                            const Str& startDate, const Str& endDate, const Str& reportType) {
  return financialDataToDict(
      result(self, stub::getFinancialData, codes, tables, startDate, endDate, reportType));
}

py::object getDividFactors(TesoraObject& self, const Str& code, const Str& start, const Str& end) {
  return dividendsToDict(result(self, stub::getDividFactors, code, start, end));
}

Str getMainContract(TesoraObject& self, const Str& code) {
  return result(self, stub::getMainContract, code);
}

// The reply document is not converted into dicts; the caller gets its JSON text.
Str getFullTick(TesoraObject& self, const StrList& codes) {
  return result(self, stub::getFullTick, codes).jsonString();
}

StrList getSectorList(TesoraObject& self) { return result(self, stub::getSectorList); }

// Only the request matters: the reply's values are dropped, and the method returns None.
void addSector(TesoraObject& self, const Str& name, const StrList& codes, int32_t opType) {
  call(self, stub::addSector, name, codes, opType);
}

std::vector<int64_t> getTradingDatesByMarket(TesoraObject& self, const Str& market,
                                             const Str& start, const Str& end, int32_t count) {
  int64_t startMs = 0;
  int64_t endMs = 0;
  // A bad start or end returns an empty list without sending the request.
  if (!requestRange(start, end, &startMs, &endMs)) return {};
  // A negative count means no limit: -1 is sent as kNoCountLimit, while 0 is sent as 0.
  const int32_t limit = count < 0 ? se::kNoCountLimit : count;
  return result(self, stub::getTradingDatesByMarket, market, startMs, endMs, limit);
}

py::bytes getInstrumentDetail(TesoraObject& self, const Str& code) {
  return bytesOf(result(self, stub::getInstrumentDetail, code));
}

// These four requests return no value; their replies are dropped after call returns.
void downIndexWeight(TesoraObject& self) { call(self, stub::downIndexWeight); }
void downHistoryContracts(TesoraObject& self) { call(self, stub::downHistoryContracts); }
void downAllSectorData(TesoraObject& self) { call(self, stub::downAllSectorData); }
void downCbData(TesoraObject& self) { call(self, stub::downChangeBondData); }

py::object getEtfInfo(TesoraObject& self, const Str& code) {
  const bson::BSONObj reply = result(self, stub::getEtfInfo, code);
  // etfInfoToDict fills a dict in place rather than returning one, so the dict is made here.
  py::dict out;
  etfInfoToDict(reply, out);
  return out;
}

py::object getCbInfo(TesoraObject& self, const Str& code) {
  return changeBondInfoToDict(result(self, stub::getChangeBondInfo, code));
}

py::bytes getBsonData(TesoraObject& self, const Str& key, const Str& period) {
  const std::optional<std::string> content =
      se::readBsonDataFile(self.client->get_data_dir(), key, period);
  // An absent file and an empty one both come back as b''.
  return content ? py::bytes(*content) : py::bytes();
}

std::map<Str, bool> getStockType(TesoraObject& self, const Str& code) {
  const bson::BSONObj reply = result(self, stub::getStockType, code);
  std::map<Str, bool> flags;
  // Each reply field becomes one key read with boolean(); a repeated field name keeps its last
  // value, e.g. {a: true, a: false} gives {'a': False}.
  for (const bson::BSONElement& e : reply) flags[Str(e.fieldNameView())] = e.boolean();
  return flags;
}

// No request is made, so this works whether or not the client is connected.
Str getAppDir(TesoraObject& self) { return self.client->appDir(); }

Str getServerTag(TesoraObject& self) {
  const bson::BSONObj reply = result(self, stub::getTag);
  // Joins version and tag with an underscore, e.g. "2" and "a" give "2_a"; replyText decides how a
  // missing field reads.
  return Str(se::records::replyText(reply.getField("version"))) + "_" +
         Str(se::records::replyText(reply.getField("tag")));
}

std::vector<int32_t> getHolidays(TesoraObject& self) {
  const std::vector<int> days = result(self, stub::getHolidays);
  // The stub's ints are copied one by one into int32_t for the binding.
  return std::vector<int32_t>(days.begin(), days.end());
}

bool isStockType(TesoraObject& self, const Str& code, int32_t tag) {
  return result(self, stub::isStockType, code, tag);
}

py::object getIpoInfo(TesoraObject& self, const Str& start, const Str& end) {
  int64_t startMs = 0;
  int64_t endMs = 0;
  // The return type is a Python object, so a bad range gives an empty list made here rather than
  // an empty vector.
  if (!requestRange(start, end, &startMs, &endMs)) return py::list();
  return ipoInfoToList(result(self, stub::getIpoInfo, startMs, endMs));
}

py::bytes customDataControl(TesoraObject& self, const Str& cmd, const Str& data) {
  // The data text is parsed into one whole document before sending, and the reply document goes
  // back as raw BSON bytes.
  const bson::BSONObj document = se::wholeDocumentOf(data);
  return bytesOf(result(self, stub::customDataControl, cmd, document));
}

}  // namespace queries

}  // namespace pymodule_data
