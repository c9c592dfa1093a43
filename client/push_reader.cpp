/*
 * Turns quote and progress pushes into plain C++ data. It gives the record layout of a metaId from
 * the data-type table, the typed scalars of a progress document, and a finance job's finished and
 * total counts.
 */
#include "client/push_reader.h"

#include "quoter/quote_data_types.h"

namespace se::records {

namespace {

// The first element of the name wins and is read through numberInt; a missing name gives 0.
int32_t firstInt32(const bson::BSONObj& data, std::string_view name) {
  for (const bson::BSONElement& element : data) {
    if (element.fieldNameView() == name) return element.numberInt();
  }
  return 0;
}

}  // namespace

const Layout* quotePushLayout(int32_t metaId) {
// The data-type table expands into one case for each type whose push flag is set, and that case
// returns the record's layout. Every other id falls to null.
#define SE_PUSH_LAYOUT_CASE(name, id, Record, decode, push, numpy) \
  QUOTER_IF(push)(case id : return &k##Record;)
  switch (metaId) {
    QUOTER_DATA_TYPES(SE_PUSH_LAYOUT_CASE)
    default:
      return nullptr;
  }
#undef SE_PUSH_LAYOUT_CASE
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
        // Other types skip the push_back, so they leave no entry in out.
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
