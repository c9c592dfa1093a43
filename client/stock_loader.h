#pragma once

// The loading work of one instrument of a query: the quote service's cache reply, the part of
// the range before it from the terminal's local files (resampled from a base period where no
// file of the period exists), and the ex-rights adjustment of bars.

#include <cstdint>

#include "bson/bsonobj.h"
#include "client/dividend_adjust.h"
#include "client/local_data.h"
#include "client/request_data.h"

namespace se {

class Tesora;

// Fills job.records. Makes the blocking requests requestFromCache, getOpenCloseTime and
// getDividFactors as needed and lets their errors through; records decoded before an error
// stay in the job. Nothing for a key without a dot.
void loadStockData(Tesora& client, const RequestData& query, StockJob& job);

// The ex-rights events of a getDividFactors reply: one per object element whose time is not
// 0, in reply order. Numbers of any type convert with saturation, NaN as 0.
DividList dividEvents(const bson::BSONObj& reply);

// How the local part of a request is read: the period of the files and the range to read.
struct LocalReadPlan {
  int64_t filePeriodMs = 0;
  LocalDataRange range;
  bool resample = false;  // files of filePeriodMs resampled to the requested period
};
LocalReadPlan planLocalRead(int64_t periodMs, const std::string& market,
                            const LocalDataRange& local);

// Server records and local records, both ascending, merged by time; the server's record
// wins on an equal time.
quoter::RecordList mergeByTime(const quoter::RecordList& server, const quoter::RecordList& local);

}  // namespace se
