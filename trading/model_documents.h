#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bson/bsonobj.h"
#include "trading/records.h"

namespace zirediru {

// The documents of the two model requests, keys in the order the terminal expects.
bson::BSONObj batchRateRequest(std::string_view accountId, const std::vector<std::string>& codes);
bson::BSONObj smartOrderRequest(const bson::BSONObj& orderParam, const bson::BSONObj& algoParam);

// Parameters given as the bytes of one BSON document, all of them and nothing more;
// std::runtime_error naming `what` otherwise. Empty bytes give the empty document.
bson::BSONObj parameterDocument(std::string_view bytes, const char* what);

// The key of a record member in a model reply: lowerCamel case of the member name less its
// "m_" and type prefix ("m_strStockCode" -> "stockCode", "m_bAllSuccess" -> "allSuccess").
std::string modelKeyOf(std::string_view member);

// Whether every element of the params' "rateList" can become a record (no list: none to read).
bool rateListReadable(const bson::BSONObj& params);

// A rateList element as a record: numbers by the numeric rules, a boolean from a boolean or a
// non-zero number, texts cut like record texts; keys that are missing or of another kind leave
// their field zero.
BatchSMTSecuRate batchRateOf(const bson::BSONObj& element);

}  // namespace zirediru
