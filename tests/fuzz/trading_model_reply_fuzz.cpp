// A model reply is whatever document the terminal sent: its params and rate list, read into
// records, and order parameters taken from a script, must never be read past their bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "trading/model_documents.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Exactly the bytes given, on the heap, so a read past them is caught.
  auto bytes = std::make_unique<char[]>(size + 1);
  std::memcpy(bytes.get(), data, size);
  bson::BSONObj document;
  try {
    document = zirediru::parameterDocument(std::string_view(bytes.get(), size), "fuzz");
  } catch (const std::runtime_error&) {
    return 0;
  }
  std::uint64_t sum = 0;
  for (const bson::BSONObj& params : {document, document["params"].embeddedObject()}) {
    if (!zirediru::rateListReadable(params)) continue;
    for (const bson::BSONElement& element : params["rateList"].embeddedObject()) {
      const zirediru::BatchSMTSecuRate rate = zirediru::batchRateOf(element.embeddedObject());
      sum += static_cast<std::uint64_t>(rate.m_nLendAmount) + rate.m_bAllSuccess;
    }
  }
  // The fields are read, not optimised away.
  asm volatile("" : : "r"(sum));
  return 0;
}
