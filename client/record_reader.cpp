/*
 * Describes each record layout once and reads BSON documents into plain Value vectors in one pass.
 * A Layout finds a name's field by looking a few fields past the last match and falls back to a
 * hash index; scan fills each field from its first element. Converter layouts come from the record
 * classes' field tables, adjusted by DictRules. The reply walkers build named records or flattened
 * runs on top of the layouts, and readEach borrows the thread's ValueBuffer.
 */
#include "client/record_reader.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>

#include "bson/assertion_exception.h"
#include "bson/bsonelement.h"
#include "quoter/field_list.h"

namespace se::records {

namespace {

constexpr Kind I64 = Kind::Int64;
constexpr Kind I32 = Kind::Int32;
constexpr Kind F64 = Kind::Double;
constexpr Kind Txt = Kind::Text;
constexpr Kind Date = Kind::DateText;

// Only these three types count as numbers, for NumericOnly layouts and for financial values.
bool isNumeric(const bson::BSONElement& e) {
  const bson::BSONType t = e.type();
  return t == bson::NumberDouble || t == bson::NumberInt || t == bson::NumberLong;
}

// The element's document; throws the library's 10065 naming the element otherwise.
bson::BSONObj documentOf(const bson::BSONElement& e) { return e.embeddedObjectUserCheck(); }

// Each item goes to the position its name spells, padding any gap with T{}; a name that is no
// position is skipped, and a non-array leaves the list empty. Example: items named 0, 1 and 3 give
// [a, b, T{}, d].
template <typename T, typename Read>
void readList(const bson::BSONElement& e, std::vector<T>* out, Read read) {
  out->clear();
  if (e.type() != bson::Array) return;
  for (const bson::BSONElement& item : e.embeddedObject()) {
    const int position = listPosition(item.fieldNameView());
    if (position < 0) continue;
    const auto at = static_cast<std::size_t>(position);
    if (at == out->size()) {
      out->push_back(read(item));
    } else {
      if (at > out->size()) out->resize(at + 1, T{});
      (*out)[at] = read(item);
    }
  }
}

// Where a record converter's dict departs from its class's fields.
struct DictRules {
  std::vector<std::string_view> omit = {};                    // members left out
  std::vector<std::pair<std::string_view, Kind>> kinds = {};  // members read otherwise than typed
  std::vector<std::string_view> last = {};                    // members moved to the end, in order
  std::vector<Field> extra = {};                              // keys of no member, after all others
  bool keyByMember = false;  // dict keys are the members' names, not their elements'
};

// Integer lists are read as 32-bit whatever the member holds: the dicts know no other.
Kind kindOf(quoter::FieldType type) {
  using T = quoter::FieldType;
  // Every field type not named here falls to Int32List.
  switch (type) {
    case T::kInt32:
      return Kind::Int32;
    case T::kInt64:
      return Kind::Int64;
    case T::kDouble:
      return Kind::Double;
    case T::kString:
      return Kind::Text;
    case T::kDoubles5:
    case T::kDoubles10:
    case T::kDoubleVector:
      return Kind::DoubleList;
    default:
      return Kind::Int32List;
  }
}

// The fields of R that carry a key, in R's field order, adjusted by rules.
template <typename R>
std::vector<Field> recordFields(const DictRules& rules) {
  std::vector<Field> fields;
  // One slot per name of rules.last, filled by its place in last, so moved fields come out in
  // last's order rather than R's.
  std::vector<Field> moved(rules.last.size());
  for (const quoter::FieldInfo& info : quoter::RecordFields<R>::kList) {
    // A field without a key never reaches a dict, so it is dropped before any rule applies.
    if (info.key.empty()) continue;
    if (std::find(rules.omit.begin(), rules.omit.end(), info.name) != rules.omit.end()) continue;
    // keyByMember changes only the dict key; the element read is always info.key.
    Field field{rules.keyByMember ? info.name : info.key, info.key, kindOf(info.type)};
    // Each match overwrites, so the last entry for a member decides its kind.
    for (const auto& [name, kind] : rules.kinds) {
      if (name == info.name) field.kind = kind;
    }
    const auto at = std::find(rules.last.begin(), rules.last.end(), info.name);
    if (at != rules.last.end()) {
      moved[at - rules.last.begin()] = field;
    } else {
      fields.push_back(field);
    }
  }
  // Moved fields follow the others, then the extra keys, which read elements named as themselves.
  fields.insert(fields.end(), moved.begin(), moved.end());
  fields.insert(fields.end(), rules.extra.begin(), rules.extra.end());
  return fields;
}

// The thread's shared record buffer; taken stays set while a ValueBuffer borrows it.
struct ThreadValues {
  std::vector<Value> values;
  bool taken = false;
};
thread_local ThreadValues threadValues;

}  // namespace

// The outermost ValueBuffer on the thread borrows the shared vector; one built while it is
// borrowed uses its own empty vector.
ValueBuffer::ValueBuffer() : values_(threadValues.taken ? &own_ : &threadValues.values) {
  threadValues.taken = true;
}

// Only the borrower hands the shared vector back, so a nested buffer's end keeps the outer borrow.
ValueBuffer::~ValueBuffer() {
  if (values_ != &own_) threadValues.taken = false;
}

int listPosition(std::string_view name) {
  // Six digits at most keeps the value under 1,000,000 and within int; empty names, signs and any
  // non-digit give -1. Example: "042" gives 42, "1000000" gives -1.
  if (name.empty() || name.size() > 6) return -1;
  int position = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return -1;
    position = position * 10 + (c - '0');
  }
  return position;
}

std::string_view replyText(const bson::BSONElement& e) {
  return e.type() == bson::String ? e.strView() : std::string_view();
}

double financialValue(const bson::BSONElement& e) {
  // A non-numeric element reads as NaN rather than 0; numberDouble also converts integer elements.
  if (!isNumeric(e)) return std::numeric_limits<double>::quiet_NaN();
  const double value = e.numberDouble();
  // The service marks a missing figure with the largest double.
  if (std::fabs(value - DBL_MAX) <= 1e-5) return std::numeric_limits<double>::quiet_NaN();
  return value;
}

Layout::Layout(Rule rule, TextRule textRule, std::vector<Field> fields)
    : rule_(rule), textRule_(textRule), fields_(std::move(fields)) {
  // read() marks the keys it has filled in one word.
  if (fields_.size() > 64) throw std::logic_error("a record layout holds at most 64 keys");
  // An empty element name becomes the key. emplace keeps the first field for an element already
  // indexed, and the look-ahead is turned off so lookups go through the hash alone.
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].element.empty()) fields_[i].element = fields_[i].key;
    if (!index_.emplace(fields_[i].element, static_cast<int>(i)).second) inOrderMatch_ = false;
  }
}

int Layout::fieldOf(std::string_view name, std::size_t from) const {
  // Documents carry their elements in layout order with a few left out, so a short look past
  // the last match finds most names without hashing them. With an element read by two keys,
  // only the hash knows which one wins.
  if (inOrderMatch_) {
    // At most kLookAhead fields from `from` are checked, clipped to the end; a miss there still
    // goes to the hash.
    const std::size_t end = std::min(from + kLookAhead, fields_.size());
    for (std::size_t i = from; i < end; ++i) {
      if (fields_[i].element == name) return static_cast<int>(i);
    }
  }
  const auto found = index_.find(name);
  return found == index_.end() ? -1 : found->second;
}

void Layout::readOne(const bson::BSONElement& e, const Field& field, Value* value) const {
  // Texts and lists are read under either rule; a non-string element leaves the text empty and a
  // non-array one leaves the list cleared. Only single numbers face the rule check.
  switch (field.kind) {
    case Kind::Text:
      if (e.type() == bson::String) {
        std::string_view text = e.strView();
        if (textRule_ == TextRule::StopAtNul) text = text.substr(0, text.find('\0'));
        value->text = text;
      }
      return;
    case Kind::DoubleList:
      readList(e, &value->doubles,
               [](const bson::BSONElement& item) { return item.numberDouble(); });
      return;
    case Kind::Int32List:
      readList(e, &value->ints, [](const bson::BSONElement& item) { return item.numberInt(); });
      return;
    default:
      break;
  }
  // Under NumericOnly a non-numeric element leaves the number at its cleared 0.
  if (rule_ == Rule::NumericOnly && !isNumeric(e)) return;
  switch (field.kind) {
    case Kind::Int64:
    case Kind::DateText:
      value->integer = e.numberLong();
      return;
    case Kind::Int32:
      value->integer = e.numberInt();
      return;
    case Kind::Double:
      value->real = e.numberDouble();
      return;
    default:
      return;
  }
}

void Layout::clear(Value* value) {
  value->integer = 0;
  value->real = 0.0;
  value->text = {};
  // Clearing keeps the lists' capacity, which lets a reused buffer avoid fresh allocations.
  value->doubles.clear();
  value->ints.clear();
}

void Layout::read(const bson::BSONObj& doc, std::vector<Value>* out) const {
  // Every value is cleared before the scan, so fields the document lacks read as zero. The filled
  // callback does nothing, since scan writes into *out directly.
  out->resize(fields_.size());
  for (Value& v : *out) clear(&v);
  scan(
      doc, [out](int at) { return &(*out)[at]; }, [](int, const Value&) {});
}

std::vector<Value> Layout::read(const bson::BSONObj& doc) const {
  std::vector<Value> values;
  read(doc, &values);
  return values;
}

std::vector<NamedRecord> readDividends(const bson::BSONObj& reply) {
  std::vector<NamedRecord> out;
  for (const bson::BSONElement& e : reply) {
    const bson::BSONObj doc = documentOf(e);
    // Empty documents add no entry, so out can be shorter than reply.
    if (doc.isEmpty()) continue;
    out.push_back({e.fieldNameView(), kDividData.read(doc)});
  }
  return out;
}

EtfInfo readEtfInfo(const bson::BSONObj& reply) {
  EtfInfo info;
  // The single values come from the reply's own top-level elements; missing keys stay zero.
  kEtfInfo.read(reply, &info.values);
  const bson::BSONElement stocks = reply.getField("stocks");
  if (stocks.type() != bson::Object) return info;
  for (const bson::BSONElement& e : stocks.embeddedObject()) {
    info.components.push_back({e.fieldNameView(), kEtfComponent.read(documentOf(e))});
  }
  return info;
}

std::vector<std::vector<Value>> readIpoInfo(const bson::BSONObj& reply) {
  std::vector<std::vector<Value>> out;
  // Unlike readDividends, an empty document still adds a record, all of its values zero.
  for (const bson::BSONElement& e : reply) out.push_back(kIpoInfo.read(documentOf(e)));
  return out;
}

FinancialData readFinancialData(const bson::BSONObj& reply) {
  // Each run holds where its children begin in the next vector and how many follow. Example: one
  // instrument with two tables, each of one record of three fields, gives instruments [{0,2}],
  // tables [{0,1},{1,1}], records [{0,3},{3,3}] and six fields.
  FinancialData data;
  for (const bson::BSONElement& instrument : reply) {
    const bson::BSONObj tables = documentOf(instrument);
    const auto firstTable = static_cast<uint32_t>(data.tables.size());
    for (const bson::BSONElement& table : tables) {
      const bson::BSONObj records = documentOf(table);
      const auto firstRecord = static_cast<uint32_t>(data.records.size());
      for (const bson::BSONElement& record : records) {
        const bson::BSONObj fields = documentOf(record);
        const auto firstField = static_cast<uint32_t>(data.fields.size());
        for (const bson::BSONElement& field : fields) {
          // Values go through financialValue, so non-numbers and DBL_MAX become NaN.
          data.fields.push_back({field.fieldNameView(), financialValue(field)});
        }
        data.records.push_back({record.fieldNameView(), firstField,
                                static_cast<uint32_t>(data.fields.size()) - firstField});
      }
      data.tables.push_back({table.fieldNameView(), firstRecord,
                             static_cast<uint32_t>(data.records.size()) - firstRecord});
    }
    data.instruments.push_back({instrument.fieldNameView(), firstTable,
                                static_cast<uint32_t>(data.tables.size()) - firstTable});
  }
  return data;
}

const Layout kDividData(Rule::AnyType, TextRule::StopAtNul,
                        recordFields<quoter::DividData>({.omit = {"recordDate"}}));

const Layout kKLineData(Rule::NumericOnly, TextRule::StopAtNul,
                        recordFields<quoter::KLineData>({}));

const Layout kLevelOrderData(Rule::AnyType, TextRule::StopAtNul,
                             recordFields<quoter::LevelOrderData>({}));

const Layout kOrderData(Rule::NumericOnly, TextRule::StopAtNul,
                        recordFields<quoter::OrderData>({}));

// Keyed by member: the records carry the two withdrawn quantities under names one letter short,
// the dict under the full ones.
const Layout kQuoteAux(Rule::AnyType, TextRule::StopAtNul,
                       recordFields<quoter::QuoteAux>({.keyByMember = true}));

// transactionNum is read as a 32-bit integer whatever its member holds. The three extra keys
// belong to no member, come after all others and read doubles from elements of their own names.
const Layout kQuoterAllData(
    Rule::NumericOnly, TextRule::StopAtNul,
    recordFields<quoter::QuoterAllData>(
        {.kinds = {{"transactionNum", I32}},
         .extra = {{"volRatio", {}, F64}, {"speed1Min", {}, F64}, {"speed5Min", {}, F64}}}));

// The four depth lists end the layout, in this order.
const Layout kQuoterDepthData(
    Rule::NumericOnly, TextRule::StopAtNul,
    recordFields<quoter::QuoterDepthData>({.last = {"askPrice", "bidPrice", "askVol", "bidVol"}}));

const Layout kTransactionCount(Rule::AnyType, TextRule::StopAtNul,
                               recordFields<quoter::TransactionCount>({}));

const Layout kTransactionData(Rule::NumericOnly, TextRule::StopAtNul,
                              recordFields<quoter::TransactionData>({}));

// clang-format off
// "stocks" follows these, built by readEtfInfo.
const Layout kEtfInfo(Rule::NumericOnly, TextRule::StopAtNul, {
    {"etfCode", {}, Txt}, {"etfExchID", {}, Txt}, {"prCode", {}, Txt},
    {"cashBalance", {}, F64}, {"maxCashRatio", {}, F64}, {"reportUnit", {}, I32},
    {"name", {}, Txt}, {"navPerCU", {}, F64}, {"nav", {}, F64}, {"ecc", {}, F64},
    {"needPublish", {}, I32}, {"enableCreation", {}, I32}, {"enableRedemption", {}, I32},
    {"creationLimit", {}, I64}, {"redemptionLimit", {}, I64}, {"type", {}, I32},
    {"tradingDay", {}, Txt}, {"preTradingDay", {}, Txt}});

// The last three keys drop their elements' one-letter type prefix.
const Layout kEtfComponent(Rule::NumericOnly, TextRule::StopAtNul, {
    {"exchangeID", {}, Txt}, {"etfCode", {}, Txt}, {"etfName", {}, Txt},
    {"componentExchID", {}, Txt}, {"componentCode", {}, Txt}, {"componentName", {}, Txt},
    {"componentVolume", {}, I32}, {"ReplaceFlag", "eReplaceFlag", I32},
    {"ReplaceRatio", "dReplaceRatio", F64}, {"ReplaceBalance", "dReplaceBalance", F64}});

// Bond texts keep inner NULs, and the date fields hold integers marked DateText.
const Layout kChangeBondInfo(Rule::AnyType, TextRule::KeepNul, {
    {"bondCode", {}, Txt}, {"bondName", {}, Txt}, {"stockCode", {}, Txt},
    {"stockName", {}, Txt}, {"bondMaturity", {}, F64}, {"bondParvalue", {}, F64},
    {"bondIssuePrice", {}, F64}, {"bondIssueSize", {}, F64}, {"bondValueDate", {}, Date},
    {"bondMaturityDate", {}, Date}, {"bondCouponRate", {}, F64}, {"bondAddRate", {}, F64},
    {"bondListDate", {}, Date}, {"delistDate", {}, Date}, {"convStartDate", {}, Date},
    {"convEndDate", {}, Date}, {"firstConvPrice", {}, F64}, {"bondConvPrice", {}, F64},
    {"forceRedeemTradeDate", {}, Date}, {"forceRedeemConvDate", {}, Date},
    {"forceRedeemPrice", {}, F64}, {"triggerForceRedeemPrice", {}, F64},
    {"triggerRepurchasePrice", {}, F64}, {"expireRedeemPrice", {}, F64},
    {"termYear", {}, F64}, {"interestType", {}, F64}});

// The same rules as the bond layout, but these dates are plain 32-bit integers, not DateText.
const Layout kIpoInfo(Rule::AnyType, TextRule::KeepNul, {
    {"securityCode", {}, Txt}, {"codeName", {}, Txt}, {"market", {}, Txt},
    {"actIssueQty", {}, I64}, {"onlineIssueQty", {}, I64}, {"onlineSubCode", {}, Txt},
    {"onlineSubMaxQty", {}, I64}, {"publishPrice", {}, F64}, {"productType", {}, I32},
    {"startDate", {}, I32}, {"onlineSubMinQty", {}, I64}, {"beforePE", {}, F64},
    {"afterPE", {}, F64}, {"isProfit", {}, I32}, {"listedDate", {}, I32},
    {"declareDate", {}, I32}, {"paymentDate", {}, I32}, {"industryPe", {}, F64},
    {"lwr", {}, F64}, {"close", {}, F64}, {"opUplimit", {}, I64}, {"opDownlimit", {}, I64}});
// clang-format on

}  // namespace se::records
