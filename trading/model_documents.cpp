/*
 * Builds the documents for two model requests, checks caller-supplied BSON parameter bytes, and
 * turns rateList elements of a batch-rate reply into BatchSMTSecuRate records. The conversion
 * works from the record table. For each field row of BatchSMTSecuRate, modelKeyOf derives the
 * reply key from the member name, and readField copies a matching value into the zeroed record at
 * the row's offset.
 */
#include "trading/model_documents.h"

#include <cctype>
#include <cstring>
#include <stdexcept>

#include "bson/bsonarraybuilder.h"
#include "bson/bsonobjbuilder.h"

namespace zirediru {

bson::BSONObj batchRateRequest(std::string_view accountId, const std::vector<std::string>& codes) {
  bson::BSONObjBuilder document;
  document.append("func", "queryBatchSMTSecuRate");
  {
    // The nested builders live in this block so they are finished before document.obj() seals the
    // outer document.
    bson::BSONObjBuilder params(document.subobjStart("params"));
    params.append("accountId", accountId);
    bson::BSONArrayBuilder list(params.subarrayStart("stockList"));
    for (const std::string& code : codes) list.append(std::string_view(code));
  }
  return document.obj();
}

bson::BSONObj smartOrderRequest(const bson::BSONObj& orderParam, const bson::BSONObj& algoParam) {
  bson::BSONObjBuilder document;
  document.append("func", "smartAlgoOrder");
  {
    bson::BSONObjBuilder params(document.subobjStart("params"));
    params.append("orderParam", orderParam);
    params.append("algoParam", algoParam);
  }
  return document.obj();
}

bson::BSONObj parameterDocument(std::string_view bytes, const char* what) {
  if (bytes.empty()) return bson::BSONObj();
  std::string why;
  // The length prefix must cover the bytes exactly: a shorter one would drop the rest unseen.
  if (bytes.size() < 4 ||
      bson::BSONElement::readInt32(bytes.data()) != static_cast<std::int64_t>(bytes.size())) {
    // Example: 20 bytes whose first four read 16 land here, and so do 1 to 3 bytes, which cannot
    // hold a prefix.
    why = "its length prefix does not match its " + std::to_string(bytes.size()) + " bytes";
  } else if (bson::BSONObj::isValid(bytes.data(), bytes.size(), &why)) {
    return bson::BSONObj::fromBytes(bytes.data(), bytes.size());
  }
  throw std::runtime_error(std::string("invalid parameter: ") + what +
                           " is not one BSON document (" + why + ")");
}

std::string modelKeyOf(std::string_view member) {
  // Trace for "m_nCmdId": the prefix goes, the lower-case run "n" is skipped, and "CmdId" becomes
  // "cmdId". A name that is lower case throughout gives an empty key, and the run also stops at a
  // digit or underscore.
  if (member.substr(0, 2) == "m_") member.remove_prefix(2);
  std::size_t start = 0;
  while (start < member.size() && std::islower(static_cast<unsigned char>(member[start]))) ++start;
  std::string key(member.substr(start));
  if (!key.empty()) key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
  return key;
}

namespace {

const RecordInfo& batchRateInfo() {
  // The function-local static is set on the first call; if no row matches, the throw leaves it
  // unset and the next call searches again.
  static const RecordInfo* info = [] {
    for (const RecordInfo& record : recordTable()) {
      if (std::strcmp(record.structName, "BatchSMTSecuRate") == 0) return &record;
    }
    throw std::logic_error("BatchSMTSecuRate has no table row");
  }();
  return *info;
}

void readField(const FieldInfo& field, const bson::BSONElement& element, std::uint8_t* record) {
  // Values are copied in with memcpy at the row's offset, which suits a packed layout where a
  // double can sit at offset 129. A value of the wrong BSON kind returns without writing, so the
  // field keeps its zero.
  std::uint8_t* at = record + field.offset;
  switch (field.type) {
    case FieldType::Int32: {
      if (!element.isNumber()) return;
      const std::int32_t value = element.numberInt();
      std::memcpy(at, &value, sizeof value);
      return;
    }
    case FieldType::Int64: {
      if (!element.isNumber()) return;
      const std::int64_t value = element.numberLong();
      std::memcpy(at, &value, sizeof value);
      return;
    }
    case FieldType::Double: {
      if (!element.isNumber()) return;
      const double value = element.numberDouble();
      std::memcpy(at, &value, sizeof value);
      return;
    }
    case FieldType::Bool:
      if (element.type() == bson::Bool) {
        *at = element.boolean() ? 1 : 0;
      } else if (element.isNumber()) {
        *at = element.numberDouble() != 0 ? 1 : 0;
      }
      return;
    case FieldType::Text:
      if (element.type() == bson::String) {
        writeUtf8Text(reinterpret_cast<char*>(at), field.width, element.strView());
      }
      return;
  }
}

}  // namespace

bool rateListReadable(const bson::BSONObj& params) {
  const bson::BSONElement list = params["rateList"];
  // An empty array passes, and a single element that is not an object fails the whole list.
  if (list.type() != bson::Array) return true;
  for (const bson::BSONElement& element : list.embeddedObject()) {
    if (!element.isABSONObj()) return false;
  }
  return true;
}

BatchSMTSecuRate batchRateOf(const bson::BSONObj& element) {
  BatchSMTSecuRate record;
  std::memset(static_cast<void*>(&record), 0, sizeof record);
  auto* bytes = reinterpret_cast<std::uint8_t*>(&record);
  for (const FieldInfo& field : batchRateInfo().fields) {
    const bson::BSONElement value = element.getField(modelKeyOf(field.member));
    if (!value.eoo()) readField(field, value, bytes);
  }
  return record;
}

}  // namespace zirediru
