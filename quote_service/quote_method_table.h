#pragma once

// The quote service's 50 request methods and 6 pushes, described once. Everything that depends
// on a method's name, parameters or reply form is generated from these lists, so a typo breaks
// the build instead of one method.
//
// How to generate from it:
//   QUOTE_METHODS(X) calls X(name, ReplyForm, Stub|NoStub) once per request method, in table
//     order (the order of registration and of the Handler's service slots).
//   QUOTE_PARAMS_<name>(P) calls P(Type, key) once per request parameter, in order. Type is one
//     of String, StringArray, Int32, Int64, Object; key is the wire key and a valid identifier.
//     Expand it with token pasting: QUOTE_PARAMS_##name(P).
//   QUOTE_IF_STUB_<Stub|NoStub>(...) keeps its arguments only for methods the client sends.
//   QUOTE_PUSHES(X) calls X(name) once per push, in order; QUOTE_PUSH_PARAMS_<name>(P) lists its
//     keys as above.
//   QUOTE_REPLY_FORMS(X) calls X(Form, Client|ServiceOnly) for the 16 forms;
//   QUOTE_RESULTS_<Form>(R) calls
//     R(Type, key) per result value in order (types in quote_service/reply_forms.h).
//   Type names map to C++ with QUOTE_PARAM_ARG_<Type> (a stub's or slot's parameter type),
//   QUOTE_VALUE_<Type> (a stored value) and QUOTE_RESULT_ARG_<Type> (a callback argument).
// Example, a declaration per client stub:
//   #define PARAM(type, key) QUOTE_PARAM_ARG_##type key,
//   #define STUB(name, form, stub) QUOTE_IF_STUB_##stub(void name(QUOTE_PARAMS_##name(PARAM) int);)
//   QUOTE_METHODS(STUB)
// The constexpr table kQuoteMethods below is the same list as data, for tests and look-ups.
//
// Wire names are verbatim, odd ones included: metaID in requests but metaId in pushes, stkCode,
// stockCode holding a string array in supplyFinanceData*, and destoryView.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quote_service/reply_forms.h"
#include "utils/method_key.h"

#define QUOTE_IF_STUB_Stub(...) __VA_ARGS__
#define QUOTE_IF_STUB_NoStub(...)
#define QUOTE_HAS_STUB_Stub true
#define QUOTE_HAS_STUB_NoStub false

// clang-format off
#define QUOTE_METHODS(X)                                       \
  X(authPid, SuccessReply, Stub)                               \
  X(getIndustry, StringArrayReply, Stub)                       \
  X(getStockListInSector, StringArrayReply, Stub)              \
  X(getWeightInIndex, StringDoubleMapReply, Stub)              \
  X(getRawFinancialData, NestedMapReply, NoStub)               \
  X(getFinancialData, ObjectReply, Stub)                       \
  X(getDividFactors, ObjectReply, Stub)                        \
  X(getMainContract, StringReply, Stub)                        \
  X(getTradingDatesByMarket, Int64ArrayReply, Stub)            \
  X(getFullTick, ObjectReply, Stub)                            \
  X(getSectorList, StringArrayReply, Stub)                     \
  X(addSector, VoidReply, Stub)                                \
  X(getInstrumentDetail, ObjectReply, Stub)                    \
  X(downIndexWeight, VoidReply, Stub)                          \
  X(downHistoryContracts, VoidReply, Stub)                     \
  X(downAllSectorData, VoidReply, Stub)                        \
  X(getEtfInfo, ObjectReply, Stub)                             \
  X(downChangeBondData, VoidReply, Stub)                       \
  X(getChangeBondInfo, ObjectReply, Stub)                      \
  X(getMarketLastTradeDate, Int64Reply, Stub)                  \
  X(subscribeQuote, SubscribeReply, Stub)                      \
  X(subscribeWholeQuote, SubscribeReply, Stub)                 \
  X(getAllSubscribeQuote, IntArrayReply, Stub)                 \
  X(unsubscribeQuote, VoidReply, Stub)                         \
  X(supplyHistoryData, BoolReply, Stub)                        \
  X(supplyHistoryData2, BoolReply, Stub)                       \
  X(stopSupplyHistoryData2, BoolReply, Stub)                   \
  X(supplyFinanceData, BoolReply, Stub)                        \
  X(supplyFinanceDataWithRegion, BoolReply, Stub)              \
  X(requestFromCache, ObjectPriceTickReply, Stub)              \
  X(requestFromCacheWithoutCompress, ObjectReply, NoStub)      \
  X(getOpenTimeList, Int64MapReply, Stub)                      \
  X(getStockType, ObjectReply, Stub)                           \
  X(isStockType, BoolReply, Stub)                              \
  X(getAppBinDir, StringReply, Stub)                           \
  X(getDataDir, StringReply, Stub)                             \
  X(getTag, ObjectReply, Stub)                                 \
  X(checkVersion, IntMsgReply, NoStub)                         \
  X(getOpenCloseTime, Int64PairArrayReply, Stub)               \
  X(getHolidays, IntArrayReply, Stub)                          \
  X(getIpoInfo, ObjectReply, Stub)                             \
  X(createView, ObjectReply, Stub)                             \
  X(destoryView, ObjectReply, Stub)                            \
  X(subscribeFormula, ObjectReply, Stub)                       \
  X(unsubscribeFormula, ObjectReply, NoStub)                   \
  X(subscribeFormulaSync, ObjectReply, NoStub)                 \
  X(bindViewFormula, ObjectReply, Stub)                        \
  X(callFormula, ObjectReply, Stub)                            \
  X(commonControl, ObjectReply, Stub)                          \
  X(customDataControl, ObjectReply, Stub)

#define QUOTE_PARAMS_authPid(P) P(Int32, pid)
#define QUOTE_PARAMS_getIndustry(P) P(String, industryName)
#define QUOTE_PARAMS_getStockListInSector(P) P(String, sectorName) P(Int32, realtime)
#define QUOTE_PARAMS_getWeightInIndex(P) P(String, indexCode)
#define QUOTE_PARAMS_getRawFinancialData(P) \
  P(StringArray, fieldList) P(StringArray, stockList) P(String, startDate) P(String, endDate) \
  P(String, reportType)
#define QUOTE_PARAMS_getFinancialData(P) \
  P(StringArray, stockList) P(StringArray, tableList) P(String, startDate) P(String, endDate) \
  P(String, reportType)
#define QUOTE_PARAMS_getDividFactors(P) P(String, stockCode) P(String, startTime) P(String, endTime)
#define QUOTE_PARAMS_getMainContract(P) P(String, codeMarket)
#define QUOTE_PARAMS_getTradingDatesByMarket(P) \
  P(String, marketCode) P(Int64, startTime) P(Int64, endTime) P(Int32, count)
#define QUOTE_PARAMS_getFullTick(P) P(StringArray, stockMarkets)
#define QUOTE_PARAMS_getSectorList(P)
#define QUOTE_PARAMS_addSector(P) P(String, sectorName) P(StringArray, stockList) P(Int32, opType)
#define QUOTE_PARAMS_getInstrumentDetail(P) P(String, stockCode)
#define QUOTE_PARAMS_downIndexWeight(P)
#define QUOTE_PARAMS_downHistoryContracts(P)
#define QUOTE_PARAMS_downAllSectorData(P)
#define QUOTE_PARAMS_getEtfInfo(P) P(String, stockCode)
#define QUOTE_PARAMS_downChangeBondData(P)
#define QUOTE_PARAMS_getChangeBondInfo(P) P(String, stockCode)
#define QUOTE_PARAMS_getMarketLastTradeDate(P) P(String, marketCode)
#define QUOTE_PARAMS_subscribeQuote(P) P(Object, meta) P(Object, region) P(Int32, count)
#define QUOTE_PARAMS_subscribeWholeQuote(P) P(StringArray, codes)
#define QUOTE_PARAMS_getAllSubscribeQuote(P)
#define QUOTE_PARAMS_unsubscribeQuote(P) P(Int64, seq)
#define QUOTE_PARAMS_supplyHistoryData(P) \
  P(String, stkCode) P(String, period) P(String, startTime) P(String, endTime)
#define QUOTE_PARAMS_supplyHistoryData2(P) \
  P(StringArray, stockList) P(String, period) P(String, startTime) P(String, endTime) \
  P(Int64, jobID)
#define QUOTE_PARAMS_stopSupplyHistoryData2(P) P(Int64, jobID)
#define QUOTE_PARAMS_supplyFinanceData(P) \
  P(StringArray, stockCode) P(StringArray, tableList) P(Int64, jobID)
#define QUOTE_PARAMS_supplyFinanceDataWithRegion(P) \
  P(StringArray, stockCode) P(StringArray, tableList) P(Int64, jobID) P(String, startTime) \
  P(String, endTime)
#define QUOTE_PARAMS_requestFromCache(P) \
  P(String, stockCode) P(Int64, period) P(Int32, metaID) P(Int64, startTime) P(Int64, endTime) \
  P(Int32, count) P(Int32, drType) P(Int32, method)
#define QUOTE_PARAMS_requestFromCacheWithoutCompress(P) P(Object, param)
#define QUOTE_PARAMS_getOpenTimeList(P) P(String, market)
#define QUOTE_PARAMS_getStockType(P) P(String, marketCode)
#define QUOTE_PARAMS_isStockType(P) P(String, marketCode) P(Int32, tag)
#define QUOTE_PARAMS_getAppBinDir(P)
#define QUOTE_PARAMS_getDataDir(P)
#define QUOTE_PARAMS_getTag(P)
#define QUOTE_PARAMS_checkVersion(P) P(String, version)
#define QUOTE_PARAMS_getOpenCloseTime(P) P(String, market) P(String, stockCode)
#define QUOTE_PARAMS_getHolidays(P)
#define QUOTE_PARAMS_getIpoInfo(P) P(Int64, startTime) P(Int64, endTime)
#define QUOTE_PARAMS_createView(P) P(String, viewID) P(Object, param)
#define QUOTE_PARAMS_destoryView(P) P(String, viewID)
#define QUOTE_PARAMS_subscribeFormula(P) P(String, formulaID) P(Object, datas)
#define QUOTE_PARAMS_unsubscribeFormula(P) P(String, formulaID)
#define QUOTE_PARAMS_subscribeFormulaSync(P) P(String, formulaID) P(Object, datas)
#define QUOTE_PARAMS_bindViewFormula(P) P(String, viewID) P(String, formulaID)
#define QUOTE_PARAMS_callFormula(P) P(String, formulaID) P(String, type) P(Object, datas)
#define QUOTE_PARAMS_commonControl(P) P(String, cmd) P(Object, data)
#define QUOTE_PARAMS_customDataControl(P) P(String, cmd) P(Object, data)

#define QUOTE_PUSHES(X) \
  X(pushQuote)          \
  X(pushQuote2)         \
  X(pushWholeQuote)     \
  X(pushJobProgress)    \
  X(pushExternalResp)   \
  X(pushCommonNotification)

#define QUOTE_PUSH_PARAMS_pushQuote(P) \
  P(Int64, seq) P(Int32, historyArrived) P(Int32, dataBackType) P(Int64, period) \
  P(Int32, metaId) P(Object, quoteData)
#define QUOTE_PUSH_PARAMS_pushQuote2(P) QUOTE_PUSH_PARAMS_pushQuote(P)
#define QUOTE_PUSH_PARAMS_pushWholeQuote(P) P(Int64, seq) P(Object, datas)
#define QUOTE_PUSH_PARAMS_pushJobProgress(P) P(Int64, jobID) P(Object, data)
#define QUOTE_PUSH_PARAMS_pushExternalResp(P) \
  P(Int64, jobID) P(String, type) P(Object, data) P(Object, error)
#define QUOTE_PUSH_PARAMS_pushCommonNotification(P) P(String, type) P(Object, data)
// clang-format on

// Request parameter types: what a stub or service slot takes.
#define QUOTE_PARAM_ARG_String const std::string&
#define QUOTE_PARAM_ARG_StringArray const std::vector<std::string>&
#define QUOTE_PARAM_ARG_Int32 int
#define QUOTE_PARAM_ARG_Int64 int64_t
#define QUOTE_PARAM_ARG_Object const bson::BSONObj&

namespace verarovur::rpc_Quorle {

enum class ParamType : uint8_t { String, StringArray, Int32, Int64, Object };

// The BSON element type a stub writes for each parameter type.
constexpr int bsonTypeOf(ParamType type) {
  switch (type) {
    case ParamType::String:
      return 2;
    case ParamType::StringArray:
      return 4;
    case ParamType::Int32:
      return 16;
    case ParamType::Int64:
      return 18;
    case ParamType::Object:
      return 3;
  }
  return 0;
}

struct ParamInfo {
  std::string_view key;
  ParamType type;
};

struct MethodInfo {
  std::string_view name;
  uint64_t key;  // utils::methodKey(name)
  ReplyForm form;
  bool hasStub;
  const ParamInfo* params;
  std::size_t paramCount;
};

struct PushInfo {
  std::string_view name;
  uint64_t key;
  const ParamInfo* params;
  std::size_t paramCount;
};

namespace detail {
// Every list ends with an empty sentinel, so a method without parameters still has an array.
#define QUOTE_DETAIL_PARAM_INFO(type, key) ParamInfo{#key, ParamType::type},
#define QUOTE_DETAIL_METHOD_PARAMS(name, form, stub) \
  inline constexpr ParamInfo k_##name##_params[] = {QUOTE_PARAMS_##name(QUOTE_DETAIL_PARAM_INFO){}};
#define QUOTE_DETAIL_PUSH_PARAMS(name)               \
  inline constexpr ParamInfo k_##name##_params[] = { \
      QUOTE_PUSH_PARAMS_##name(QUOTE_DETAIL_PARAM_INFO){}};
QUOTE_METHODS(QUOTE_DETAIL_METHOD_PARAMS)
QUOTE_PUSHES(QUOTE_DETAIL_PUSH_PARAMS)
#undef QUOTE_DETAIL_METHOD_PARAMS
#undef QUOTE_DETAIL_PUSH_PARAMS
#undef QUOTE_DETAIL_PARAM_INFO
}  // namespace detail

#define QUOTE_DETAIL_METHOD_INFO(name, form, stub) \
  MethodInfo{#name,                                \
             utils::methodKey(#name),              \
             ReplyForm::form,                      \
             QUOTE_HAS_STUB_##stub,                \
             detail::k_##name##_params,            \
             std::size(detail::k_##name##_params) - 1},
inline constexpr MethodInfo kQuoteMethods[] = {QUOTE_METHODS(QUOTE_DETAIL_METHOD_INFO)};
#undef QUOTE_DETAIL_METHOD_INFO

#define QUOTE_DETAIL_PUSH_INFO(name)                                  \
  PushInfo{#name, utils::methodKey(#name), detail::k_##name##_params, \
           std::size(detail::k_##name##_params) - 1},
inline constexpr PushInfo kQuotePushes[] = {QUOTE_PUSHES(QUOTE_DETAIL_PUSH_INFO)};
#undef QUOTE_DETAIL_PUSH_INFO

inline constexpr std::size_t kRequestMethodCount = std::size(kQuoteMethods);
inline constexpr std::size_t kPushMethodCount = std::size(kQuotePushes);
static_assert(kRequestMethodCount == 50 && kPushMethodCount == 6);

namespace detail {
constexpr bool allMethodKeysDistinct() {
  std::array<uint64_t, kRequestMethodCount + kPushMethodCount> keys{};
  std::size_t n = 0;
  for (const auto& m : kQuoteMethods) keys[n++] = m.key;
  for (const auto& p : kQuotePushes) keys[n++] = p.key;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (keys[i] == keys[j]) return false;
    }
  }
  return true;
}
constexpr std::size_t stubCount() {
  std::size_t n = 0;
  for (const auto& m : kQuoteMethods) n += m.hasStub ? 1 : 0;
  return n;
}
}  // namespace detail

// Both registries are keyed by these: two equal keys would route one method to the other.
static_assert(detail::allMethodKeysDistinct(), "two quote-service names share a method key");
static_assert(detail::stubCount() == 45);

// The row of a request method, or null.
constexpr const MethodInfo* findMethod(uint64_t key) {
  for (const auto& m : kQuoteMethods) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

}  // namespace verarovur::rpc_Quorle
