#pragma once

// The Python class `Tesora`: one row per method, in registration order, after `__init__`:
//
//   X(name, result(parameters after self), body)
//
// Parameters are positional only. `body` is the function that implements the row; its
// signature must be the row's. Python sees str parameters as str or
// bytes, List[str] as any sequence of those, `Object` unconverted.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bson/bsonobj.h"

namespace pymodule_data::methods {

using Str = std::string;
using StrList = std::vector<std::string>;
using Object = pybind11::object;
using Bytes = pybind11::bytes;
using CodeAndText = std::pair<int, std::string>;
using Int32List = std::vector<int32_t>;
using Int64List = std::vector<int64_t>;
using WeightMap = std::map<std::string, double>;
using FlagMap = std::map<std::string, bool>;
// A document type with no Python form: `on_push_quote` cannot be called from Python.
using PushDocument = const bson::BSONObj&;

}  // namespace pymodule_data::methods

// clang-format off
#define TESORA_METHODS(X) \
  X(init, int(), lifecycle::init) \
  X(shutdown, int(), lifecycle::shutdown) \
  X(load_config, int(Str, Str), lifecycle::loadConfig) \
  X(connect, CodeAndText(), lifecycle::connect) \
  X(is_connected, bool(), lifecycle::isConnected) \
  X(set_config_addr, void(Str), lifecycle::setConfigAddr) \
  X(get_config_addr, Str(), lifecycle::getConfigAddr) \
  X(get_peer_addr, Str(), lifecycle::getPeerAddr) \
  X(get_industry, StrList(Str), queries::getIndustry) \
  X(get_stock_list_in_sector, StrList(Str, int32_t), queries::getStockListInSector) \
  X(get_weight_in_index, WeightMap(Str), queries::getWeightInIndex) \
  X(get_financial_data, Object(StrList, StrList, Str, Str, Str), queries::getFinancialData) \
  X(get_divid_factors, Object(Str, Str, Str), queries::getDividFactors) \
  X(get_main_contract, Str(Str), queries::getMainContract) \
  X(get_full_tick, Str(StrList), queries::getFullTick) \
  X(subscribe_quote, int64_t(Str, Str, Object), subscriptions::subscribeQuote) \
  X(subscribe_whole_quote, int64_t(StrList, Object), subscriptions::subscribeWholeQuote) \
  X(unsubscribe_quote, void(int64_t), subscriptions::unsubscribeQuote) \
  X(get_all_subscribe_quote, Int32List(), subscriptions::getAllSubscribeQuote) \
  X(on_push_quote, void(int64_t, int32_t, int32_t, int64_t, int32_t, PushDocument), subscriptions::onPushQuote) \
  X(get_sector_list, StrList(), queries::getSectorList) \
  X(supply_history_data, bool(Str, Str, Str, Str), jobs::supplyHistoryData) \
  X(supply_history_data2, bool(StrList, Str, Str, Str, Object), jobs::supplyHistoryData2) \
  X(stop_supply_history_data2, bool(), jobs::stopSupplyHistoryData2) \
  X(supply_finance_data, bool(StrList, StrList, Object), jobs::supplyFinanceData) \
  X(supply_finance_data_with_region, bool(StrList, StrList, Str, Str, Object), jobs::supplyFinanceDataWithRegion) \
  X(add_sector, void(Str, StrList, int32_t), queries::addSector) \
  X(get_trading_dates_by_market, Int64List(Str, Str, Str, int32_t), queries::getTradingDatesByMarket) \
  X(get_market_last_trade_date, int64_t(Str), lifecycle::getMarketLastTradeDate) \
  X(get_instrument_detail, Bytes(Str), queries::getInstrumentDetail) \
  X(down_index_weight, void(), queries::downIndexWeight) \
  X(down_history_contracts, void(), queries::downHistoryContracts) \
  X(down_all_sector_data, void(), queries::downAllSectorData) \
  X(get_etf_info, Object(Str), queries::getEtfInfo) \
  X(down_cb_data, void(), queries::downCbData) \
  X(get_cb_info, Object(Str), queries::getCbInfo) \
  X(get_market_data3, Object(Object, Object, Str, Str, Str, int32_t, Str, bool, Str, bool, bool, int32_t), queries::getMarketData3) \
  X(get_bson_data, Bytes(Str, Str), queries::getBsonData) \
  X(get_stock_type, FlagMap(Str), queries::getStockType) \
  X(get_app_dir, Str(), queries::getAppDir) \
  X(get_data_dir, Str(), lifecycle::getDataDir) \
  X(get_server_tag, Str(), queries::getServerTag) \
  X(get_holidays, Int32List(), queries::getHolidays) \
  X(is_stock_type, bool(Str, int32_t), queries::isStockType) \
  X(register_external_resp_callback, bool(int64_t, Object), jobs::registerExternalRespCallback) \
  X(get_ipo_info, Object(Str, Str), queries::getIpoInfo) \
  X(custom_data_control, Bytes(Str, Str), queries::customDataControl) \
  /* createView and subscribeFormulaSync are one body, bound twice. */ \
  X(createView, Bytes(Str, Str), formulas::createView) \
  X(destoryView, Bytes(Str), formulas::destoryView) \
  X(subscribeFormula, void(Str, Str, Object), formulas::subscribeFormula) \
  X(subscribeFormulaSync, Bytes(Str, Str), formulas::createView) \
  X(bindViewFormula, Bytes(Str, Str), formulas::bindViewFormula) \
  X(callFormula, Bytes(Str, Str, Str), formulas::callFormula) \
  X(commonControl, Bytes(Str, Str), formulas::commonControl)
// clang-format on
