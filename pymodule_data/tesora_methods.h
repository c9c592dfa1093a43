#pragma once

// The Python class `Tesora`: one row per method, in registration order, after `__init__`:
//
//   X(name, result(parameters after self), body, docstring, parameter names...)
//
// Parameters are positional only; their names are what help() and the stub show. `body` is
// the function that implements the row; its signature must be the row's. Python sees str
// parameters as str or bytes, List[str] as any sequence of those, `Object` unconverted,
// `Callback` as a callable or None. The docstring says what a user cannot guess: units, allowed
// values, what a result holds.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bson/bsonobj.h"
#include "pymodule_data/callback_argument.h"

namespace pymodule_data::methods {

using Str = std::string;
using StrList = std::vector<std::string>;
using Object = pybind11::object;
// A callable or None; anything else is a TypeError before the method runs.
using Callback = const CallbackArgument&;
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
  X(init, int(), lifecycle::init, \
    "Starts the client's push thread; call once, before load_config. Returns 0. Without it " \
    "requests work but no callback ever hears from the service. RuntimeError, and nothing " \
    "started, when the process cannot make the thread: call it again once it can.") \
  X(shutdown, int(), lifecycle::shutdown, \
    "Closes the connection to the quote service; connect may follow again. Returns 0.") \
  X(load_config, int(Str, Str), lifecycle::loadConfig, \
    "Takes the client section `section` (a name starting with \"client\") of the INI file `path`: " \
    "0; -99 when the file has no such section, and also when there is no file at `path` or it " \
    "cannot be opened (check the path: a mistyped one looks like a missing section); -92 only " \
    "when the file is over 64 MiB or fails while being read; -93 when a value is out of its " \
    "range (requestTimeoutSecond 0 to 2147483, proxyType 0 to 3, proxyPort 0 to 65535), each " \
    "named in a line on stdout. On any code but 0 the settings stay as they were.", \
    "path", "section") \
  X(connect, CodeAndText(), lifecycle::connect, \
    "Connects to the configured address and logs in: (0, \"success\") or (code, reason): -109 " \
    "before rpc_init, -124 when the connection fails. A refused login still reports success at " \
    "once; requests then fail with \"not logined\". It also reports success when the peer " \
    "accepts the connection but never answers: it returns once its three start-up requests " \
    "have failed, one after another, each after requestTimeoutSecond (0: ten minutes), or all " \
    "at once when the connection counts as lost after timeoutSecond of silence: 60 s with the " \
    "defaults, and is_connected() is then False.") \
  X(is_connected, bool(), lifecycle::isConnected, \
    "True while the connection to the quote service is up.") \
  X(set_config_addr, void(Str), lifecycle::setConfigAddr, \
    "Sets the service address \"host:port\" that the next connect uses.", "address") \
  X(get_config_addr, Str(), lifecycle::getConfigAddr, \
    "The service address \"host:port\" that the next connect uses.") \
  X(get_peer_addr, Str(), lifecycle::getPeerAddr, \
    "The connected service's address \"ip:port\"; \"\" when not connected.") \
  X(get_industry, StrList(Str), queries::getIndustry, \
    "The instrument codes (code.market) of the industry `name`.", "name") \
  X(get_stock_list_in_sector, StrList(Str, int32_t), queries::getStockListInSector, \
    "The instrument codes of the sector `sector`; `realtime` (0 or 1) goes to the service.", \
    "sector", "realtime") \
  X(get_weight_in_index, WeightMap(Str), queries::getWeightInIndex, \
    "The weights of the members of the index `index` (code.market), by instrument code.", "index") \
  X(get_financial_data, Object(StrList, StrList, Str, Str, Str), queries::getFinancialData, \
    "The financial tables `tables` of the instruments `codes` between two dates (YYYYMMDD): " \
    "{code: {table: [record dict, ...]}}.", "codes", "tables", "start_date", "end_date", "report_type") \
  X(get_divid_factors, Object(Str, Str, Str), queries::getDividFactors, \
    "The dividend and split records of the instrument `code` (code.market) as dicts by key; " \
    "`start` and `end` go to the service as given, \"\" for all.", "code", "start", "end") \
  X(get_main_contract, Str(Str), queries::getMainContract, \
    "The main contract of the futures product `code` (code.market).", "code") \
  X(get_full_tick, Str(StrList), queries::getFullTick, \
    "The latest quote of each instrument of `codes`, as the JSON text of the service's reply.", \
    "codes") \
  X(subscribe_quote, int64_t(Str, Str, Callback), subscriptions::subscribeQuote, \
    "Subscribes the quotes that the BSON documents `meta` and `region` (bytes; \"count\" in " \
    "region) describe; `callback` (None: none) hears each push on the push thread, whatever it " \
    "returns or raises; what it raises goes to sys.unraisablehook. Returns the subscription id, " \
    "which stays the script's after a reconnect has made the subscription again. A refusal in " \
    "the reply raises RuntimeError with the service's message alone; a failed request, the " \
    "JSON text of its error document.", \
    "meta", "region", "callback") \
  X(subscribe_whole_quote, int64_t(StrList, Callback), subscriptions::subscribeWholeQuote, \
    "Subscribes the whole quotes of `codes` (code.market); `callback({code: tick dict})` " \
    "(None: none) hears each push on the push thread, as with subscribe_quote, which also says " \
    "what it raises. Returns the subscription id.", "codes", "callback") \
  X(unsubscribe_quote, void(int64_t), subscriptions::unsubscribeQuote, \
    "Ends the subscription `id` (as subscribe returned it) on the service; its callback stays " \
    "and hears any late push.", "id") \
  X(get_all_subscribe_quote, Int32List(), subscriptions::getAllSubscribeQuote, \
    "The ids of the subscriptions that the service holds, as subscribe returned them.") \
  X(on_push_quote, void(int64_t, int32_t, int32_t, int64_t, int32_t, PushDocument), subscriptions::onPushQuote, \
    "The client's own quote-push entry; a call from Python always fails (the last parameter " \
    "has no Python form).", "seq", "history_arrived", "data_back_type", "period", "meta_id", "quote_data") \
  X(get_sector_list, StrList(), queries::getSectorList, "The names of every sector.") \
  X(supply_history_data, bool(Str, Str, Str, Str), jobs::supplyHistoryData, \
    "Asks the service to download the history of `code` for `period` (\"1d\", \"1m\", ...) between " \
    "`start` and `end` (YYYYMMDD or YYYYMMDDhhmmss); the service's True or False.", \
    "code", "period", "start", "end") \
  X(supply_history_data2, bool(StrList, Str, Str, Str, Callback), jobs::supplyHistoryData2, \
    "As supply_history_data for many instruments; `callback(dict)` (None: none) hears the " \
    "progress until it returns True or raises, and is then removed; what it raises goes to " \
    "sys.unraisablehook.", "codes", "period", "start", "end", "callback") \
  X(stop_supply_history_data2, bool(), jobs::stopSupplyHistoryData2, \
    "Asks the service to stop the downloads of supply_history_data2; its True or False.") \
  X(supply_finance_data, bool(StrList, StrList, Callback), jobs::supplyFinanceData, \
    "Asks the service to download the financial tables `tables` of `codes`; " \
    "`callback({\"finished\": n, \"total\": m})` (None: none) hears the progress until it " \
    "returns True or raises; what it raises goes to sys.unraisablehook.", \
    "codes", "tables", "callback") \
  X(supply_finance_data_with_region, bool(StrList, StrList, Str, Str, Callback), jobs::supplyFinanceDataWithRegion, \
    "As supply_finance_data between `start` and `end` (YYYYMMDD); `callback(dict)` hears the " \
    "progress until it returns True or raises.", "codes", "tables", "start", "end", "callback") \
  X(add_sector, void(Str, StrList, int32_t), queries::addSector, \
    "Adds the instruments `codes` to the sector `name` on the service; `op_type` goes to the " \
    "service as given.", "name", "codes", "op_type") \
  X(get_trading_dates_by_market, Int64List(Str, Str, Str, int32_t), queries::getTradingDatesByMarket, \
    "The trading days of `market` (\"SH\") as milliseconds since 1970 UTC, between `start` and " \
    "`end` (YYYYMMDD or YYYYMMDDhhmmss, \"\" for no bound), the last `count` of them (-1 all); " \
    "[] for a malformed time.", "market", "start", "end", "count") \
  X(get_market_last_trade_date, int64_t(Str), lifecycle::getMarketLastTradeDate, \
    "The last trading day of `market` (\"SH\") in milliseconds since 1970 UTC.", "market") \
  X(get_instrument_detail, Bytes(Str), queries::getInstrumentDetail, \
    "The details of the instrument `code` (code.market) as one BSON document (bytes).", "code") \
  X(down_index_weight, void(), queries::downIndexWeight, \
    "Asks the service to download the index weights.") \
  X(down_history_contracts, void(), queries::downHistoryContracts, \
    "Asks the service to download the expired futures contracts.") \
  X(down_all_sector_data, void(), queries::downAllSectorData, \
    "Asks the service to download every sector's members.") \
  X(get_etf_info, Object(Str), queries::getEtfInfo, \
    "The creation and redemption list of the ETF `code` (code.market) as a dict.", "code") \
  X(down_cb_data, void(), queries::downCbData, \
    "Asks the service to download the convertible-bond data.") \
  X(get_cb_info, Object(Str), queries::getCbInfo, \
    "The convertible bond `code` (code.market) as a dict of 26 keys.", "code") \
  X(get_market_data3, Object(Object, Object, Str, Str, Str, int32_t, Str, bool, Str, bool, bool, int32_t), queries::getMarketData3, \
    "Market data of `stock_list` (code.market) for `period` (\"tick\", \"1m\", \"5m\", \"1d\", ...): " \
    "`field_list` [] for every field; `start_time`, `end_time` YYYYMMDD or YYYYMMDDhhmmss, \"\" for " \
    "no bound; `count` records per instrument, below 1 no limit; `dividend_type` \"none\", " \
    "\"front\", \"back\", \"front_ratio\", \"back_ratio\"; `fill_data` fills missing bars; " \
    "`data_format` \"v4\" columns, \"v2\" bar arrays, else dicts of arrays or lists; `read_local` " \
    "also reads the terminal's files; `read_server` asks the service; `debug_level` 1 prints the " \
    "data. None (and a printed reason) for a bad argument. Keeps the interpreter lock while it " \
    "loads and lets it go while it packs structured arrays, \"v2\" arrays and \"v4\" columns; " \
    "the numpy callable of structured arrays runs on another thread.", \
    "field_list", "stock_list", "period", "start_time", "end_time", "count", "dividend_type", \
    "fill_data", "data_format", "read_local", "read_server", "debug_level") \
  X(get_bson_data, Bytes(Str, Str), queries::getBsonData, \
    "The terminal's local file of `code` (code.market) and `period` (\"1d\", ...), whole; b\"\" " \
    "for a code without \".\" or an unknown period.", "code", "period") \
  X(get_stock_type, FlagMap(Str), queries::getStockType, \
    "The service's type flags of `code`, by flag name.", "code") \
  X(get_app_dir, Str(), queries::getAppDir, \
    "The terminal's program directory, known after connect; \"\" before.") \
  X(get_data_dir, Str(), lifecycle::getDataDir, \
    "The terminal's data directory, known after connect; \"\" before.") \
  X(get_server_tag, Str(), queries::getServerTag, \
    "The service's version and tag joined by \"_\".") \
  X(get_holidays, Int32List(), queries::getHolidays, "The market holidays as YYYYMMDD integers.") \
  X(is_stock_type, bool(Str, int32_t), queries::isStockType, \
    "Whether the service puts `code` under the type number `tag`.", "code", "tag") \
  X(register_external_resp_callback, bool(int64_t, Callback), jobs::registerExternalRespCallback, \
    "Lets `callback(type: str, data: bytes, error: bytes)` hear the external responses to `id` " \
    "(BSON documents) until it returns True or raises; what it raises goes to " \
    "sys.unraisablehook. None keeps what is registered. Returns True.", "id", "callback") \
  X(get_ipo_info, Object(Str, Str), queries::getIpoInfo, \
    "The new issues between `start` and `end` (YYYYMMDD) as a list of dicts of 22 keys.", \
    "start", "end") \
  X(custom_data_control, Bytes(Str, Str), queries::customDataControl, \
    "Sends the command `cmd` with the BSON document `data` (bytes) to the service; its reply " \
    "document as bytes.", "cmd", "data") \
  /* createView and subscribeFormulaSync are one body, bound twice. */ \
  X(createView, Bytes(Str, Str), formulas::createView, \
    "Creates the formula view `view_id` with the BSON document `param` (bytes); the reply " \
    "document as bytes.", "view_id", "param") \
  X(destoryView, Bytes(Str), formulas::destoryView, \
    "Removes the formula view `view_id`; the reply document as bytes.", "view_id") \
  X(subscribeFormula, void(Str, Str, Callback), formulas::subscribeFormula, \
    "Subscribes the formula `formula_id` with the BSON document `datas` (bytes); " \
    "`callback(bytes)` (None: none) hears each result document (5 empty bytes on a failure); " \
    "what it raises goes to sys.unraisablehook.", \
    "formula_id", "datas", "callback") \
  X(subscribeFormulaSync, Bytes(Str, Str), formulas::createView, \
    "The same as createView.", "view_id", "param") \
  X(bindViewFormula, Bytes(Str, Str), formulas::bindViewFormula, \
    "Binds the formula `formula_id` to the view `view_id`; the reply document as bytes.", \
    "view_id", "formula_id") \
  X(callFormula, Bytes(Str, Str, Str), formulas::callFormula, \
    "Runs the formula `formula_id` once with `type` and the BSON document `datas` (bytes); the " \
    "reply document as bytes.", "formula_id", "type", "datas") \
  X(commonControl, Bytes(Str, Str), formulas::commonControl, \
    "Sends the formula command `cmd` with the BSON document `data` (bytes); the reply document " \
    "as bytes.", "cmd", "data")
// clang-format on
