// Bytes as a getDividFactors reply through the ex-rights conversion and the adjustment of a
// small bar series. Layout: one byte (adjust type 1-4 in its low two bits, plus one), one byte
// of bar count, then the reply document; its length prefix says where the document ends. Every
// bar must come back, in order, with its time and volume.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bson/bsonobj.h"
#include "client/dividend_adjust.h"
#include "client/stock_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6) return 0;
  const int32_t adjustType = (data[0] & 3) + 1;
  const int bars = data[1];
  int32_t length = 0;
  std::memcpy(&length, data + 2, sizeof length);
  if (length < 5 || static_cast<std::size_t>(length) > size - 2) return 0;
  const auto reply = bson::BSONObj::tryFromBytes(data + 2, static_cast<std::size_t>(length));
  if (!reply) return 0;
  const se::DividList events = se::dividEvents(*reply);
  for (const auto& e : events) {
    if (e->time == 0) std::abort();
  }
  // Bars a day apart around the events' times, prices from what follows the document.
  const std::uint8_t* rest = data + 2 + length;
  const std::size_t restSize = size - 2 - length;
  constexpr int64_t kReach = int64_t{1} << 50;
  const int64_t anchor = events.empty() ? 0 : std::clamp(events.front()->time, -kReach, kReach);
  const int64_t first = anchor - 86400000LL * (bars / 2);
  quoter::RecordList series;
  for (int i = 0; i < bars; ++i) {
    auto bar = std::make_shared<quoter::KLineData>();
    bar->time = first + 86400000LL * i;
    const double price = restSize ? 1.0 + rest[i % restSize] : 10.0;
    bar->open = bar->high = bar->low = bar->close = bar->preClose = price;
    bar->volume = i;
    series.push_back(bar);
  }
  se::adjustKLines(series, events, adjustType);
  if (series.size() != static_cast<std::size_t>(bars)) std::abort();
  for (int i = 0; i < bars; ++i) {
    const auto* bar = dynamic_cast<const quoter::KLineData*>(series[i].get());
    if (!bar || bar->volume != i || bar->time != first + 86400000LL * i) std::abort();
  }
  return 0;
}
