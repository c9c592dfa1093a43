#pragma once

// The calling order of one market-data query, written once for the module and the tests:
// pool, validation, market information, loading and, for bars, the time axis and alignment.

#include "client/request_data.h"

namespace se {

class Tesora;

// What happens to bars (data type 3001) once loaded; other data types are never aligned.
enum class AlignMode {
  kNone,             // records as loaded
  kAlign,            // axis, alignment
  kAlignAndRebuild,  // axis, alignment, and the axis again from the aligned records
};

// Runs startWorkers, validate, getMarketInfo for each market (in key order), installs
// makeStockLoader's loader unless one is set, runJobs, then the bar steps of mode. False
// ("no result") for a failed validation or a period above one day. Errors of the market
// information and of the jobs propagate, and so does WaitInterrupted when the wait interruption
// (Ctrl-C) ends a wait, once every worker has left its job; the caller still owns and destroys
// query.
bool runMarketQuery(Tesora& client, RequestData& query, AlignMode mode);

}  // namespace se
