#include "client/push_reader.h"

namespace se::records {

namespace {

int32_t firstInt32(const bson::BSONObj& data, std::string_view name) {
  for (const bson::BSONElement& element : data) {
    if (element.fieldNameView() == name) return element.numberInt();
  }
  return 0;
}

}  // namespace

const Layout* quotePushLayout(int32_t metaId) {
  switch (metaId) {
    case 1010:
      return &kQuoterDepthData;
    case 1011:
      return &kQuoteAux;
    case 1801:
      return &kTransactionData;
    case 1802:
      return &kOrderData;
    case 1804:
      return &kLevelOrderData;
    case 1808:
      return &kTransactionCount;
    case 3000:
      return &kQuoterAllData;
    case 3001:
      return &kKLineData;
    default:
      return nullptr;
  }
}

std::vector<ProgressScalar> readProgressScalars(const bson::BSONObj& data) {
  using Type = ProgressScalar::Type;
  std::vector<ProgressScalar> out;
  for (const bson::BSONElement& element : data) {
    ProgressScalar scalar;
    scalar.name = element.fieldNameView();
    switch (element.type()) {
      case bson::NumberDouble:
        scalar.type = Type::Double;
        scalar.real = element.numberDouble();
        break;
      case bson::String:
        scalar.type = Type::Text;
        scalar.text = element.strView();
        break;
      case bson::Bool:
        scalar.type = Type::Bool;
        scalar.integer = element.boolean() ? 1 : 0;
        break;
      case bson::NumberInt:
      case bson::NumberLong:
        scalar.type = Type::Integer;
        scalar.integer = element.numberLong();
        break;
      default:
        continue;
    }
    out.push_back(scalar);
  }
  return out;
}

ProgressCounts readProgressCounts(const bson::BSONObj& data) {
  return {firstInt32(data, "finished"), firstInt32(data, "total")};
}

}  // namespace se::records
