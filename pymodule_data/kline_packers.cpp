#include "pymodule_data/kline_packers.h"

#include <string>

#include "client/request_helpers.h"

namespace pymodule_data {

namespace py = pybind11;

py::dict klinesToDict(const quoter::RecordList& records, int64_t periodMs) {
  py::list time, stime, open, high, low, close, volume, amount, settlement, openInterest, preClose,
      suspendFlag;
  for (const quoter::QuoterPtr& record : records) {
    const auto* bar = dynamic_cast<const quoter::KLineData*>(record.get());
    if (bar == nullptr) continue;
    time.append(bar->time);
    stime.append(py::str(se::formatTimeByPeriod(bar->time, periodMs)));
    open.append(bar->open);
    high.append(bar->high);
    low.append(bar->low);
    close.append(bar->close);
    volume.append(bar->volume);
    amount.append(bar->amount);
    settlement.append(bar->settelementPrice);
    openInterest.append(bar->openInterest);
    preClose.append(bar->preClose);
    suspendFlag.append(bar->suspendFlag);
  }
  py::dict result;
  result["time"] = time;
  result["stime"] = stime;
  result["open"] = open;
  result["high"] = high;
  result["low"] = low;
  result["close"] = close;
  result["volume"] = volume;
  result["amount"] = amount;
  result["settelementPrice"] = settlement;
  result["openInterest"] = openInterest;
  result["preClose"] = preClose;
  result["suspendFlag"] = suspendFlag;
  return result;
}

py::dict packKLineDict(const se::RequestData& query) {
  py::dict result;
  for (const se::StockJob& job : query.jobs) {
    py::object key = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
        job.key.data(), static_cast<Py_ssize_t>(job.key.size()), "surrogateescape"));
    if (!key) throw py::error_already_set();
    result[key] = klinesToDict(job.records, query.request.periodMs);
  }
  return result;
}

}  // namespace pymodule_data
