/*
 * Holds only X-macro tables: ZIREDIRU_RECORDS and each ZIREDIRU_FIELDS_<struct> expand to nothing
 * until an includer passes macros for R, E, F and P, and each expansion then yields one call per
 * record or per field. A field list is named by its struct name after ZIREDIRU_FIELDS_, so
 * _ConnectReq pairs with ZIREDIRU_FIELDS__ConnectReq, and the E records have no field list here.
 * In every R record the last field's offset plus width equals the listed size. Fields may lie at
 * odd offsets, such as 129 after a one-byte boolean and a 128-byte text.
 */
#pragma once

// The trading records, one row per field, in the layout the terminal uses. Everything else
// about a record (packed struct, layout checks, field table, Python class) is generated from
// these lists, so an offset or width typed wrong here stops the build.
//
// ZIREDIRU_RECORDS lists the records in the order the module registers their classes:
//   R(struct, Python class, size in bytes)
//   E(struct, Python class)        one-byte record without fields, sent as a single 0 byte
//
// ZIREDIRU_FIELDS_<struct> lists the fields of a record in the order of their offsets:
//   F(offset, width, type, member, Python name or nullptr, access[, default])
//   P(offset, width, type, identifier, Python name, access[, default])
// F fields are bound under their member name and, when given, their Python name; P fields
// have no member name and are bound under their Python name only (the identifier is ours).
// Types: int32, int64, double, boolean (one byte), text<N> (N bytes, NUL-terminated).
// Access RO makes a text attribute read-only; numeric attributes are always writable.
// A default, where given, replaces the zero a new record holds in that field.
//
// QZProductNetValue binds its Python names in the order scripts have always seen, a later
// binding of a name replacing an earlier one: "net_value" reaches offset 56,
// "total_net_value" 48 and "balance" 96, while offsets 64, 72 and 80 end up without a name.

// clang-format off
#define ZIREDIRU_RECORDS(R, E) \
  R(_ConnectReq, ConnectReq, 12) \
  R(_ConnectResp, ConnectResp, 8) \
  E(_WakeUp, WakeUp) \
  R(QuantError, QuantError, 8) \
  R(_SubscribeReq, SubscribeReq, 32) \
  R(_SubscribeResp, SubscribeResp, 32) \
  R(_UnsubscribeReq, UnsubscribeReq, 28) \
  R(_UnsubscribeResp, UnsubscribeResp, 32) \
  R(_OrderStockReq, OrderStockReq, 112) \
  R(_OrderStockResp, OrderStockResp, 216) \
  R(_CancelOrderStockReq, CancelOrderStockReq, 64) \
  R(_CancelOrderStockResp, CancelOrderStockResp, 200) \
  R(_QueryStockAssetReq, QueryStockAssetReq, 28) \
  E(_QueryAccountInfosReq, QueryAccountInfosReq) \
  E(_QueryAccountStatusReq, QueryAccountStatusReq) \
  R(_QueryCreditDetailReq, QueryCreditDetailReq, 36) \
  R(_QueryStockOrdersReq, QueryStockOrdersReq, 37) \
  R(_QueryStockTradesReq, QueryStockTradesReq, 28) \
  R(_QueryStockPositionsReq, QueryStockPositionsReq, 44) \
  R(_AccountInfoV2, QzAccountInfo, 172) \
  R(_StockAsset, QzAsset, 60) \
  R(_StockOrder, QzOrder, 188) \
  R(_StockTrade, QzTrade, 176) \
  R(_StockPosition, QzPosition, 108) \
  R(_CreditDetail, QzCreditDetail, 264) \
  R(_OrderError, QzOrderError, 216) \
  R(_CancelError, QzCancelError, 192) \
  R(_QueryStkCompactsReq, QueryStkCompactsReq, 28) \
  R(_StkCompacts, StkCompacts, 168) \
  R(_QueryCreditSubjectsReq, QueryCreditSubjectsReq, 28) \
  R(_CreditSubjects, CreditSubjects, 72) \
  R(_QueryCreditSloCodeReq, QueryCreditSloCodeReq, 28) \
  R(_CreditSloCode, CreditSloCode, 60) \
  R(_QueryCreditAssureReq, QueryCreditAssureReq, 28) \
  R(_CreditAssure, CreditAssure, 60) \
  R(QuantAccStatusNotify, QzAccountStatus, 32) \
  R(ModelOrderWithCmdReq, ModelOrderWithCmdReq, 116) \
  R(ModelCancelOrderWithCmdReq, ModelCancelOrderWithCmdReq, 68) \
  R(ModelStrategyCmdStockParam, ModelStrategyCmdStockParam, 124) \
  R(ModelStrategyCmdStockParamResp, ModelStrategyCmdStockParamResp, 129) \
  R(ModelCreateCmdReq, ModelCreateCmdReq, 220) \
  R(ModelCreateCmdResp, ModelCreateCmdResp, 133) \
  R(ModelCancelCmdReq, ModelCancelCmdReq, 96) \
  R(ModelCancelCmdResp, ModelCancelCmdResp, 133) \
  E(ModelQueryStrategyCommandReq, ModelQueryCmdReq) \
  R(ModelStrategyCommand, ModelStrategyCmd, 304) \
  R(ModelOrderImmediateParam, OrderStockImmediateReq, 112) \
  R(ModelCancelImmediateParam, CancelOrderStockImmediateReq, 64) \
  R(_QueryOrderDetailReq, QueryOrdersReq, 36) \
  R(_QueryDealDetailReq, QueryTradesReq, 36) \
  R(_QueryPositionStaticsReq, QueryPositionsReq, 36) \
  R(QZOrderDetail, QzOrderA, 288) \
  R(QZDealDetail, QzTradeA, 236) \
  R(QZPositionStatics, QzPositionA, 252) \
  R(_QueryProductNetValueReq, QueryProductNetValueReq, 12) \
  R(QZProductNetValue, QZProductNetValue, 120) \
  R(_QueryIPOLuckyInfoReq, QueryIPOLuckyInfoReq, 36) \
  R(QZCIPOLuckyInfo, QZCIPOLuckyInfo, 160) \
  R(_QueryNewPurchaseLimitReq, QueryNewPurchaseLimitReq, 28) \
  R(NewPurchaseLimitInfo, NewPurchaseLimitInfo, 28) \
  R(_QueryIPODataReq, QueryIPODataReq, 8) \
  R(IPOData, IPOData, 96) \
  R(_QueryAppointmentInfoReq, QueryAppointmentInfoReq, 28) \
  R(AppointmentInfo, AppointmentInfo, 321) \
  R(_SmtAppointmentReq, SmtAppointmentReq, 88) \
  R(SmtAppointmentResp, SmtAppointmentResp, 164) \
  R(_QuerySMTSecuInfoReq, QuerySMTSecuInfoReq, 28) \
  R(SMTSecuInfo, SMTSecuInfo, 381) \
  R(_QuerySMTSecuRateReq, QuerySMTSecuRateReq, 96) \
  R(SMTSecuRate, SMTSecuRate, 153) \
  R(BatchSMTSecuRate, BatchSMTSecuRate, 405) \
  R(_TransferParam, TransferParam, 64) \
  R(TransferResp, TransferResp, 153) \
  R(_QueryComFundReq, QueryComFundReq, 28) \
  R(ComFund, ComFund, 209) \
  R(_QueryComPositionReq, QueryComPositionReq, 28) \
  R(ComPosition, ComPosition, 298) \
  R(_QuerySmartAlgoTaskReq, QuerySmartAlgoTaskReq, 28) \
  R(SmartAlgoTask, SmartAlgoTask, 116) \
  R(_OperateSmartAlgoTaskReq, OperateSmartAlgoTaskReq, 36) \
  R(OperateSmartAlgoTaskResp, OperateSmartAlgoTaskResp, 265) \
  R(_SubSwitchReq, SubSwitchReq, 29) \
  R(_SubSwitchResp, SubSwitchResp, 32)

// The eight-byte session id sits at 0 and the four-byte pid at 8, ending at 12, the size listed
// for _ConnectReq. Nothing pads the int32 out to a multiple of eight.
#define ZIREDIRU_FIELDS__ConnectReq(F, P) \
  F(0, 8, int64, m_nSessionID, "session_id", RW) \
  F(8, 4, int32, m_nPID, "pid", RW)

// Only the session id, 8 bytes at 0, which is the whole record.
#define ZIREDIRU_FIELDS__ConnectResp(F, P) \
  F(0, 8, int64, m_nSessionID, "session_id", RW)

// error_id is an int64 here, whereas the order and cancel replies below hold error_id as a
// four-byte int32.
#define ZIREDIRU_FIELDS_QuantError(F, P) \
  F(0, 8, int64, m_nErrorID, "error_id", RW)

// The 28-byte prefix recurs in most request records: account type as an int32 at 0, then account
// id as a text<24> at 4, holding at most 23 bytes of text before the NUL. meta_type at 28 ends the
// record at 32.
#define ZIREDIRU_FIELDS__SubscribeReq(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(28, 4, int32, m_nMetaType, "meta_type", RW)

// Same offsets as _SubscribeReq, with the result in place of meta_type. As in the other replies,
// account_id is RO, so scripts can read it but not assign it.
#define ZIREDIRU_FIELDS__SubscribeResp(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RO) \
  F(28, 4, int32, m_nSubscribeResult, "subscribe_result", RW)

// Exactly the 28-byte account prefix, with no meta_type.
#define ZIREDIRU_FIELDS__UnsubscribeReq(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW)

// Laid out as _SubscribeResp, with the result int32 again at 28.
#define ZIREDIRU_FIELDS__UnsubscribeResp(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RO) \
  F(28, 4, int32, m_nUnsubscribeResult, "unsubscribe_result", RW)

// The same nine fields at the same offsets appear in ModelOrderImmediateParam and as the first 112
// bytes of ModelOrderWithCmdReq. The price double starts at 56, after three int32s from 44.
#define ZIREDIRU_FIELDS__OrderStockReq(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(28, 16, text<16>, m_strStockCode, "stock_code", RW) \
  F(44, 4, int32, m_nOrderType, "order_type", RW) \
  F(48, 4, int32, m_nOrderVolume, "order_volume", RW) \
  F(52, 4, int32, m_nPriceType, "price_type", RW) \
  F(56, 8, double, m_dPrice, "price", RW) \
  F(64, 24, text<24>, m_strStrategyName, "strategy_name", RW) \
  F(88, 24, text<24>, m_strOrderRemark, "order_remark", RW)

// order_id is eight bytes at 28 here. error_msg is the widest text, 128 bytes running from 88 to
// the record's end at 216.
#define ZIREDIRU_FIELDS__OrderStockResp(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RO) \
  F(28, 8, int64, m_nOrderID, "order_id", RW) \
  F(36, 24, text<24>, m_strStrategyName, "strategy_name", RO) \
  F(60, 24, text<24>, m_strOrderRemark, "order_remark", RO) \
  F(84, 4, int32, m_nErrorID, "error_id", RW) \
  F(88, 128, text<128>, m_strErrorMsg, "error_msg", RO)

// Matches ModelCancelImmediateParam offset for offset, but its order system id is bound as
// "order_sysid" where the model record uses "order_sys_id".
#define ZIREDIRU_FIELDS__CancelOrderStockReq(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(28, 8, int64, m_nOrderID, "order_id", RW) \
  F(36, 4, int32, m_nMarket, "market", RW) \
  F(40, 24, text<24>, m_strOrderSysID, "order_sysid", RW)

// cancel_result is an int64 at 28, ahead of the int64 order_id at 36, and error_msg runs from 72
// to 200.
#define ZIREDIRU_FIELDS__CancelOrderStockResp(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RO) \
  F(28, 8, int64, m_nCancelResult, "cancel_result", RW) \
  F(36, 8, int64, m_nOrderID, "order_id", RW) \
  F(44, 24, text<24>, m_strOrderSysID, "order_sysid", RO) \
  F(68, 4, int32, m_nErrorID, "error_id", RW) \
  F(72, 128, text<128>, m_strErrorMsg, "error_msg", RO)

// Only the 28-byte account prefix, the same layout as _UnsubscribeReq and the other account-only
// queries below.
#define ZIREDIRU_FIELDS__QueryStockAssetReq(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW)

// The account prefix plus two int32 dates, 36 bytes. _QueryOrderDetailReq, _QueryDealDetailReq,
// _QueryPositionStaticsReq and _QueryIPOLuckyInfoReq share this layout and these names.
#define ZIREDIRU_FIELDS__QueryCreditDetailReq(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(28, 4, int32, m_nStartDate, "start_date", RW) \
  F(32, 4, int32, m_nEndDate, "end_date", RW)

// The one-byte boolean at 36 leaves the size at 37, not a multiple of four. The int64 order_id
// sits at 28.
#define ZIREDIRU_FIELDS__QueryStockOrdersReq(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(28, 8, int64, m_nOrderID, "order_id", RW) \
  F(36, 1, boolean, m_bCanCancel, "can_cancel", RW)

#define ZIREDIRU_FIELDS__QueryStockTradesReq(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW)

// The account prefix followed by a 16-byte stock code, which holds at most 15 bytes of code and
// ends at 44.
#define ZIREDIRU_FIELDS__QueryStockPositionsReq(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(28, 16, text<16>, m_strStockCode, "stock_code", RW)

// product_id at 116 and the status at 168 start at -1 in a new record instead of 0. The member
// m_nStatus is bound in Python as "login_status".
#define ZIREDIRU_FIELDS__AccountInfoV2(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(28, 4, int32, m_nBrokerType, "broker_type", RW) \
  F(32, 4, int32, m_nPlatformID, "platform_id", RW) \
  F(36, 16, text<16>, m_strBrokerID, "broker_id", RW) \
  F(52, 64, text<64>, m_strProductName, "product_name", RW) \
  F(116, 4, int32, m_nProductID, "product_id", RW, -1) \
  F(120, 32, text<32>, m_strBrokerName, "broker_name", RW) \
  F(152, 16, text<16>, m_strProductCode, "product_code", RW) \
  F(168, 4, int32, m_nStatus, "login_status", RW, -1)

// Four doubles at 28, 36, 44 and 52, each eight bytes, bring the record to 60.
#define ZIREDIRU_FIELDS__StockAsset(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RO) \
  F(28, 8, double, m_dCash, "cash", RW) \
  F(36, 8, double, m_dFrozenCash, "frozen_cash", RW) \
  F(44, 8, double, m_dMarketValue, "market_value", RW) \
  F(52, 8, double, m_dTotalAsset, "total_asset", RW)

// order_id is a four-byte int32 at 44 in this record, not the int64 of _OrderStockResp, while
// order_time is an int64 at 48. The four trailing 24-byte texts are RO.
#define ZIREDIRU_FIELDS__StockOrder(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RO) \
  F(28, 16, text<16>, m_strStockCode, "stock_code", RO) \
  F(44, 4, int32, m_nOrderID, "order_id", RW) \
  F(48, 8, int64, m_nOrderTime, "order_time", RW) \
  F(56, 4, int32, m_nOrderType, "order_type", RW) \
  F(60, 4, int32, m_nOrderVolume, "order_volume", RW) \
  F(64, 4, int32, m_nPriceType, "price_type", RW) \
  F(68, 8, double, m_dPrice, "price", RW) \
  F(76, 4, int32, m_nTradedVolume, "traded_volume", RW) \
  F(80, 8, double, m_dTradedPrice, "traded_price", RW) \
  F(88, 4, int32, m_nOrderStatus, "order_status", RW) \
  F(92, 24, text<24>, m_strOrderSysID, "order_sysid", RO) \
  F(116, 24, text<24>, m_strStatusMsg, "status_msg", RO) \
  F(140, 24, text<24>, m_strStrategyName, "strategy_name", RO) \
  F(164, 24, text<24>, m_strOrderRemark, "order_remark", RO)

// As in _StockOrder, order_id is an int32, here at 96. traded_time is an int64 at 68, and three
// 24-byte texts close the record at 176.
#define ZIREDIRU_FIELDS__StockTrade(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RO) \
  F(28, 16, text<16>, m_strStockCode, "stock_code", RO) \
  F(44, 24, text<24>, m_strTradedID, "traded_id", RO) \
  F(68, 8, int64, m_nTradedTime, "traded_time", RW) \
  F(76, 8, double, m_dTradedPrice, "traded_price", RW) \
  F(84, 4, int32, m_nTradedVolume, "traded_volume", RW) \
  F(88, 8, double, m_dTradedAmount, "traded_amount", RW) \
  F(96, 4, int32, m_nOrderID, "order_id", RW) \
  F(100, 4, int32, m_nOrderType, "order_type", RW) \
  F(104, 24, text<24>, m_strOrderSysID, "order_sysid", RO) \
  F(128, 24, text<24>, m_strStrategyName, "strategy_name", RO) \
  F(152, 24, text<24>, m_strOrderRemark, "order_remark", RO)

// Volumes here are int64s, interleaved with prices: open_price at 60 and market_value at 68 fall
// between can_use_volume and frozen_volume, and avg_price at 100 ends at 108.
#define ZIREDIRU_FIELDS__StockPosition(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RO) \
  F(28, 16, text<16>, m_strStockCode, "stock_code", RO) \
  F(44, 8, int64, m_nVolume, "volume", RW) \
  F(52, 8, int64, m_nCanUseVolume, "can_use_volume", RW) \
  F(60, 8, double, m_dOpenPrice, "open_price", RW) \
  F(68, 8, double, m_dMarketValue, "market_value", RW) \
  F(76, 8, int64, m_nFrozenVolume, "frozen_volume", RW) \
  F(84, 8, int64, m_nOnRoadVolume, "on_road_volume", RW) \
  F(92, 8, int64, m_nYesterdayVolume, "yesterday_volume", RW) \
  F(100, 8, double, m_dAvgPrice, "avg_price", RW)

// Three int32s at 28, 32 and 36 are followed by 28 doubles from 40 to 256, the last ending at 264.
// account_id is RW in this reply, unlike the RO ids of the stock replies.
#define ZIREDIRU_FIELDS__CreditDetail(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(28, 4, int32, m_nStatus, "status", RW) \
  F(32, 4, int32, m_nUpdateTime, "update_time", RW) \
  F(36, 4, int32, m_nCalcConfig, "calc_config", RW) \
  F(40, 8, double, m_dFrozenCash, "frozen_cash", RW) \
  F(48, 8, double, m_dBalance, "balance", RW) \
  F(56, 8, double, m_dAvailable, "available", RW) \
  F(64, 8, double, m_dPositionProfit, "position_profit", RW) \
  F(72, 8, double, m_dMarketValue, "market_value", RW) \
  F(80, 8, double, m_dFetchBalance, "fetch_balance", RW) \
  F(88, 8, double, m_dStockValue, "stock_value", RW) \
  F(96, 8, double, m_dFundValue, "fund_value", RW) \
  F(104, 8, double, m_dTotalDebt, "total_debt", RW) \
  F(112, 8, double, m_dEnableBailBalance, "enable_bail_balance", RW) \
  F(120, 8, double, m_dPerAssurescaleValue, "per_assurescale_value", RW) \
  F(128, 8, double, m_dAssureAsset, "assure_asset", RW) \
  F(136, 8, double, m_dFinDebt, "fin_debt", RW) \
  F(144, 8, double, m_dFinDealAvl, "fin_deal_avl", RW) \
  F(152, 8, double, m_dFinFee, "fin_fee", RW) \
  F(160, 8, double, m_dSloDebt, "slo_debt", RW) \
  F(168, 8, double, m_dSloMarketValue, "slo_market_value", RW) \
  F(176, 8, double, m_dSloFee, "slo_fee", RW) \
  F(184, 8, double, m_dOtherFare, "other_fare", RW) \
  F(192, 8, double, m_dFinMaxQuota, "fin_max_quota", RW) \
  F(200, 8, double, m_dFinEnableQuota, "fin_enable_quota", RW) \
  F(208, 8, double, m_dFinUsedQuota, "fin_used_quota", RW) \
  F(216, 8, double, m_dSloMaxQuota, "slo_max_quota", RW) \
  F(224, 8, double, m_dSloEnableQuota, "slo_enable_quota", RW) \
  F(232, 8, double, m_dSloUsedQuota, "slo_used_quota", RW) \
  F(240, 8, double, m_dSloSellBalance, "slo_sell_balance", RW) \
  F(248, 8, double, m_dUsedSloSellBalance, "used_slo_sell_balance", RW) \
  F(256, 8, double, m_dSurplusSloSellBalance, "surplus_slo_sell_balance", RW)

// seq starts at -1 in a new record. order_id and error_id are int32s at 28 and 32, and the
// 128-byte message lies between them and the two 24-byte texts.
#define ZIREDIRU_FIELDS__OrderError(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RO) \
  F(28, 4, int32, m_nOrderID, "order_id", RW) \
  F(32, 4, int32, m_nErrorID, "error_id", RW) \
  F(36, 128, text<128>, m_strErrorMsg, "error_msg", RO) \
  F(164, 24, text<24>, m_strStrategyName, "strategy_name", RO) \
  F(188, 24, text<24>, m_strOrderRemark, "order_remark", RO) \
  F(212, 4, int32, m_nSeq, "seq", RW, -1)

// market at 36 is followed by the order system id at 40 and the 128-byte message from 64 to 192.
#define ZIREDIRU_FIELDS__CancelError(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RO) \
  F(28, 4, int32, m_nOrderID, "order_id", RW) \
  F(32, 4, int32, m_nErrorID, "error_id", RW) \
  F(36, 4, int32, m_nMarket, "market", RW) \
  F(40, 24, text<24>, m_strOrderSysID, "order_sysid", RO) \
  F(64, 128, text<128>, m_strErrorMsg, "error_msg", RO)

#define ZIREDIRU_FIELDS__QueryStkCompactsReq(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW)

// Seven int32s run from 28 to 56, two of them m_e members stored as plain int32s. Six doubles
// follow up to 104, then three texts end the record at 168.
#define ZIREDIRU_FIELDS__StkCompacts(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(28, 4, int32, m_eCompactType, "compact_type", RW) \
  F(32, 4, int32, m_eCashgroupProp, "cashgroup_prop", RW) \
  F(36, 4, int32, m_nExchangeID, "exchange_id", RW) \
  F(40, 4, int32, m_nOpenDate, "open_date", RW) \
  F(44, 4, int32, m_nBusinessVol, "business_vol", RW) \
  F(48, 4, int32, m_nRealCompactVol, "real_compact_vol", RW) \
  F(52, 4, int32, m_nRetEndDate, "ret_end_date", RW) \
  F(56, 8, double, m_dBusinessBalance, "business_balance", RW) \
  F(64, 8, double, m_dBusinessFare, "businessFare", RW) \
  F(72, 8, double, m_dRealCompactBalance, "real_compact_balance", RW) \
  F(80, 8, double, m_dRealCompactFare, "real_compact_fare", RW) \
  F(88, 8, double, m_dRepaidFare, "repaid_fare", RW) \
  F(96, 8, double, m_dRepaidBalance, "repaid_balance", RW) \
  F(104, 16, text<16>, m_strInstrumentID, "instrument_id", RW) \
  F(120, 24, text<24>, m_strCompactId, "compact_id", RW) \
  F(144, 24, text<24>, m_strPositionStr, "position_str", RW)

#define ZIREDIRU_FIELDS__QueryCreditSubjectsReq(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW)

// Two doubles at 40 and 48 directly follow three int32s, and the 16-byte instrument id closes the
// record at 72.
#define ZIREDIRU_FIELDS__CreditSubjects(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(28, 4, int32, m_eSloStatus, "slo_status", RW) \
  F(32, 4, int32, m_eFinStatus, "fin_status", RW) \
  F(36, 4, int32, m_nExchangeID, "exchange_id", RW) \
  F(40, 8, double, m_dSloRatio, "slo_ratio", RW) \
  F(48, 8, double, m_dFinRatio, "fin_ratio", RW) \
  F(56, 16, text<16>, m_strInstrumentID, "instrument_id", RW)

#define ZIREDIRU_FIELDS__QueryCreditSloCodeReq(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW)

// enable_amount is an int64 at 36, four bytes past an eight-byte boundary, as a packed layout
// allows.
#define ZIREDIRU_FIELDS__CreditSloCode(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(28, 4, int32, m_nExchangeID, "exchange_id", RW) \
  F(32, 4, int32, m_eCashgroupProp, "cashgroup_prop", RW) \
  F(36, 8, int64, m_nEnableAmount, "enable_amount", RW) \
  F(44, 16, text<16>, m_strInstrumentID, "instrument_id", RW)

#define ZIREDIRU_FIELDS__QueryCreditAssureReq(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW)

// Same shape as _CreditSloCode, with a double ratio at 36 in place of the int64 amount.
#define ZIREDIRU_FIELDS__CreditAssure(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(28, 4, int32, m_nExchangeID, "exchange_id", RW) \
  F(32, 4, int32, m_eAssureStatus, "assure_status", RW) \
  F(36, 8, double, m_dAssureRatio, "assure_ratio", RW) \
  F(44, 16, text<16>, m_strInstrumentID, "instrument_id", RW)

// status starts at -1 in a new record, like the status of _AccountInfoV2.
#define ZIREDIRU_FIELDS_QuantAccStatusNotify(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(28, 4, int32, m_nStatus, "status", RW, -1)

// The 112 bytes of _OrderStockReq followed by cmd_id at 112.
#define ZIREDIRU_FIELDS_ModelOrderWithCmdReq(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(28, 16, text<16>, m_strStockCode, "stock_code", RW) \
  F(44, 4, int32, m_nOrderType, "order_type", RW) \
  F(48, 4, int32, m_nOrderVolume, "order_volume", RW) \
  F(52, 4, int32, m_nPriceType, "price_type", RW) \
  F(56, 8, double, m_dPrice, "price", RW) \
  F(64, 24, text<24>, m_strStrategyName, "strategy_name", RW) \
  F(88, 24, text<24>, m_strOrderRemark, "order_remark", RW) \
  F(112, 4, int32, m_nCmdId, "cmd_id", RW)

// The 64 bytes of the cancel request followed by cmd_id at 64. The system id is bound as
// "order_sys_id".
#define ZIREDIRU_FIELDS_ModelCancelOrderWithCmdReq(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(28, 8, int64, m_nOrderID, "order_id", RW) \
  F(36, 4, int32, m_nMarket, "market", RW) \
  F(40, 24, text<24>, m_strOrderSysID, "order_sys_id", RW) \
  F(64, 4, int32, m_nCmdId, "cmd_id", RW)

// strategy_name is 64 bytes here, not the 24 of the order records, which moves the two int64
// volumes to 108 and 116.
#define ZIREDIRU_FIELDS_ModelStrategyCmdStockParam(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(28, 16, text<16>, m_strStockCode, "stock_code", RW) \
  F(44, 64, text<64>, m_strStrategyName, "strategy_name", RW) \
  F(108, 8, int64, m_nBuyVolume, "buy_volume", RW) \
  F(116, 8, int64, m_nSellVolume, "sell_volume", RW)

// A boolean at 0 pushes the 128-byte message to offset 1, so the record is 129 bytes.
#define ZIREDIRU_FIELDS_ModelStrategyCmdStockParamResp(F, P) \
  F(0, 1, boolean, m_bSuccess, "success", RW) \
  F(1, 128, text<128>, m_strMsg, "msg", RW)

// strategy_name (64 bytes at 28) and order_remark (128 bytes at 92) are both wider than in the
// order records.
#define ZIREDIRU_FIELDS_ModelCreateCmdReq(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(28, 64, text<64>, m_strStrategyName, "strategy_name", RW) \
  F(92, 128, text<128>, m_strOrderRemark, "order_remark", RW)

// The success-and-message pair fills 129 bytes, so cmd_id starts at the odd offset 129 and ends at
// 133.
#define ZIREDIRU_FIELDS_ModelCreateCmdResp(F, P) \
  F(0, 1, boolean, m_bSuccess, "success", RW) \
  F(1, 128, text<128>, m_strMsg, "msg", RW) \
  F(129, 4, int32, m_nCmdId, "cmd_id", RW)

// The account prefix, a 64-byte strategy name, then cmd_id at 92, 96 bytes in all.
#define ZIREDIRU_FIELDS_ModelCancelCmdReq(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(28, 64, text<64>, m_strStrategyName, "strategy_name", RW) \
  F(92, 4, int32, m_nCmdId, "cmd_id", RW)

// Identical to ModelCreateCmdResp in offsets, widths and names.
#define ZIREDIRU_FIELDS_ModelCancelCmdResp(F, P) \
  F(0, 1, boolean, m_bSuccess, "success", RW) \
  F(1, 128, text<128>, m_strMsg, "msg", RW) \
  F(129, 4, int32, m_nCmdId, "cmd_id", RW)

// There is no account prefix: cmd_id and status open the record, and account_key takes 100 bytes
// from 76.
#define ZIREDIRU_FIELDS_ModelStrategyCommand(F, P) \
  F(0, 4, int32, m_nCmdId, "cmd_id", RW) \
  F(4, 4, int32, m_nStatus, "status", RW) \
  F(8, 64, text<64>, m_strStrategyName, "strategy_name", RW) \
  F(72, 4, int32, m_nBrokerType, "broker_type", RW) \
  F(76, 100, text<100>, m_strAccountKey, "account_key", RW) \
  F(176, 128, text<128>, m_strRemark, "remark", RW)

// Field for field the layout of _OrderStockReq.
#define ZIREDIRU_FIELDS_ModelOrderImmediateParam(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(28, 16, text<16>, m_strStockCode, "stock_code", RW) \
  F(44, 4, int32, m_nOrderType, "order_type", RW) \
  F(48, 4, int32, m_nOrderVolume, "order_volume", RW) \
  F(52, 4, int32, m_nPriceType, "price_type", RW) \
  F(56, 8, double, m_dPrice, "price", RW) \
  F(64, 24, text<24>, m_strStrategyName, "strategy_name", RW) \
  F(88, 24, text<24>, m_strOrderRemark, "order_remark", RW)

// The layout of _CancelOrderStockReq, with the system id bound as "order_sys_id".
#define ZIREDIRU_FIELDS_ModelCancelImmediateParam(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(28, 8, int64, m_nOrderID, "order_id", RW) \
  F(36, 4, int32, m_nMarket, "market", RW) \
  F(40, 24, text<24>, m_strOrderSysID, "order_sys_id", RW)

// Same layout and names as _QueryCreditDetailReq, as are the two requests that follow.
#define ZIREDIRU_FIELDS__QueryOrderDetailReq(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(28, 4, int32, m_nStartDate, "start_date", RW) \
  F(32, 4, int32, m_nEndDate, "end_date", RW)

#define ZIREDIRU_FIELDS__QueryDealDetailReq(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(28, 4, int32, m_nStartDate, "start_date", RW) \
  F(32, 4, int32, m_nEndDate, "end_date", RW)

#define ZIREDIRU_FIELDS__QueryPositionStaticsReq(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(28, 4, int32, m_nStartDate, "start_date", RW) \
  F(32, 4, int32, m_nEndDate, "end_date", RW)

// Unlike the stock replies, this record opens with the account id text and has account_type at 48.
// order_time is an int32 at 72 here, where _StockOrder holds an int64. task_id, group_id and
// secu_account are int64s at 232, 240 and 272.
#define ZIREDIRU_FIELDS_QZOrderDetail(F, P) \
  F(0, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(24, 16, text<16>, m_strBrokerID, "broker_id", RW) \
  F(40, 4, int32, m_nBrokerType, "broker_type", RW) \
  F(44, 4, int32, m_nPlatformID, "platform_id", RW) \
  F(48, 4, int32, m_nAccountType, "account_type", RW) \
  F(52, 4, int32, m_nVolumeTotal, "volume_total", RW) \
  F(56, 4, int32, m_nVolumeTotalOriginal, "volume_total_original", RW) \
  F(60, 4, int32, m_nTradedVolume, "traded_volume", RW) \
  F(64, 4, int32, m_nCancelVolume, "cancel_volume", RW) \
  F(68, 4, int32, m_nErrorID, "error_id", RW) \
  F(72, 4, int32, m_nOrderTime, "order_time", RW) \
  F(76, 4, int32, m_eOffsetFlag, "offset_flag", RW) \
  F(80, 4, int32, m_eOrderStatus, "order_status", RW) \
  F(84, 4, int32, m_eEntrustType, "entrust_type", RW) \
  F(88, 4, int32, m_nHedgeFlag, "hedge_flag", RW) \
  F(92, 4, int32, m_nOrderPriceType, "order_price_type", RW) \
  F(96, 4, int32, m_nDirection, "direction", RW) \
  F(100, 4, int32, m_nOrderRef, "order_ref", RW) \
  F(104, 16, text<16>, m_strExchangeID, "exchange_id", RW) \
  F(120, 16, text<16>, m_strInstrumentID, "instrument_id", RW) \
  F(136, 8, double, m_dLimitPrice, "limit_price", RW) \
  F(144, 24, text<24>, m_strOrderSysID, "order_sys_id", RW) \
  F(168, 8, double, m_dCancelAmount, "cancel_amount", RW) \
  F(176, 8, double, m_dFrozenMargin, "frozen_margin", RW) \
  F(184, 8, double, m_dFrozenCommission, "frozen_commission", RW) \
  F(192, 8, double, m_dAveragePrice, "average_price", RW) \
  F(200, 8, double, m_dTradeAmount, "trade_amount", RW) \
  F(208, 24, text<24>, m_strErrorMsg, "error_msg", RW) \
  F(232, 8, int64, m_nTaskId, "task_id", RW) \
  F(240, 8, int64, m_nGroupID, "group_id", RW) \
  F(248, 24, text<24>, m_strRemark, "remark", RW) \
  F(272, 8, int64, m_nSecuAccount, "secu_account", RW) \
  F(280, 8, double, m_dRefRate, "ref_rate", RW)

// The same 52-byte opening as QZOrderDetail, with the same five fields at the same offsets.
// trade_time is an int32 at 56.
#define ZIREDIRU_FIELDS_QZDealDetail(F, P) \
  F(0, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(24, 16, text<16>, m_strBrokerID, "broker_id", RW) \
  F(40, 4, int32, m_nBrokerType, "broker_type", RW) \
  F(44, 4, int32, m_nPlatformID, "platform_id", RW) \
  F(48, 4, int32, m_nAccountType, "account_type", RW) \
  F(52, 4, int32, m_nVolume, "volume", RW) \
  F(56, 4, int32, m_nTradeTime, "trade_time", RW) \
  F(60, 4, int32, m_eOffsetFlag, "offset_flag", RW) \
  F(64, 4, int32, m_eEntrustType, "entrust_type", RW) \
  F(68, 4, int32, m_nHedgeFlag, "hedge_flag", RW) \
  F(72, 4, int32, m_nDirection, "direction", RW) \
  F(76, 16, text<16>, m_strExchangeID, "exchange_id", RW) \
  F(92, 16, text<16>, m_strInstrumentID, "instrument_id", RW) \
  F(108, 24, text<24>, m_strTradeID, "trade_id", RW) \
  F(132, 24, text<24>, m_strOrderSysID, "order_sys_id", RW) \
  F(156, 8, double, m_dAveragePrice, "average_price", RW) \
  F(164, 8, double, m_dComssion, "comssion", RW) \
  F(172, 8, double, m_dAmount, "amount", RW) \
  F(180, 8, int64, m_nTaskId, "task_id", RW) \
  F(188, 8, int64, m_nGroupID, "group_id", RW) \
  F(196, 24, text<24>, m_strRemark, "remark", RW) \
  F(220, 8, int64, m_nSecuAccount, "secu_account", RW) \
  F(228, 8, double, m_dRefRate, "ref_rate", RW)

// The first 224 bytes are F fields. The four P fields from 224 to 252 have no member name, so
// scripts reach them under their Python names alone.
#define ZIREDIRU_FIELDS_QZPositionStatics(F, P) \
  F(0, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(24, 16, text<16>, m_strBrokerID, "broker_id", RW) \
  F(40, 4, int32, m_nBrokerType, "broker_type", RW) \
  F(44, 4, int32, m_nPlatformID, "platform_id", RW) \
  F(48, 4, int32, m_nAccountType, "account_type", RW) \
  F(52, 16, text<16>, m_strExchangeID, "exchange_id", RW) \
  F(68, 16, text<16>, m_strInstrumentID, "instrument_id", RW) \
  F(84, 8, int64, m_nVolume, "volume", RW) \
  F(92, 8, double, m_dSettlementPrice, "settlement_price", RW) \
  F(100, 8, double, m_dMarketValue, "market_value", RW) \
  F(108, 8, double, m_dFloatProfit, "float_profit", RW) \
  F(116, 8, double, m_dProfitRate, "profit_rate", RW) \
  F(124, 8, int64, m_nFrozenVolume, "frozen_volume", RW) \
  F(132, 8, int64, m_nCanUseVolume, "can_use_volume", RW) \
  F(140, 8, int64, m_nOnRoadVolume, "on_road_volume", RW) \
  F(148, 8, int64, m_nYesterdayVolume, "yesterday_volume", RW) \
  F(156, 8, double, m_dOpenPrice, "open_price", RW) \
  F(164, 4, int32, m_nHedgeFlag, "hedge_flag", RW) \
  F(168, 4, int32, m_nDirection, "direction", RW) \
  F(172, 4, int32, m_nDate, "date", RW) \
  F(176, 8, double, m_dMargin, "margin", RW) \
  F(184, 8, double, m_dOpenCost, "open_cost", RW) \
  F(192, 8, double, m_dPositionCost, "position_cost", RW) \
  F(200, 8, double, m_dPositionProfit, "position_profit", RW) \
  F(208, 8, int64, m_nSecuAccount, "secu_account", RW) \
  F(216, 8, double, m_dRefRate, "ref_rate", RW) \
  P(224, 8, int64, covered_volume, "covered_volume", RW) \
  P(232, 8, double, real_hold_margin, "real_hold_margin", RW) \
  P(240, 8, int64, enable_exercise_volume, "enable_exercise_volume", RW) \
  P(248, 4, int32, side_flag, "side_flag", RW)

// In a new request product_id starts at -1 and period at 86400, while trade_date starts at 0.
#define ZIREDIRU_FIELDS__QueryProductNetValueReq(F, P) \
  F(0, 4, int32, m_nProductId, "product_id", RW, -1) \
  F(4, 4, int32, m_nPeriod, "period", RW, 86400) \
  F(8, 4, int32, m_nTradeDate, "trade_date", RW)

// Offsets 12 and 32 lose their Python names to the later P bindings, so m_dNetValue and
// m_dTotalNetValue reach them only by member name. product_id has no default here, unlike the
// request's -1, while period again starts at 86400.
#define ZIREDIRU_FIELDS_QZProductNetValue(F, P) \
  F(0, 4, int32, m_nProductId, "product_id", RW) \
  F(4, 4, int32, m_nPeriod, "period", RW, 86400) \
  F(8, 4, int32, m_nUpdateTime, "update_time", RW) \
  F(12, 8, double, m_dNetValue, "net_value", RW) \
  F(20, 8, double, m_dAccumulateNetAssetValue, "accumulate_net_asset_value", RW) \
  F(28, 4, int32, m_nTradeDate, "trade_date", RW) \
  F(32, 8, double, m_dTotalNetValue, "total_net_value", RW) \
  P(40, 8, double, total_other, "total_other", RW) \
  P(48, 8, double, field48, "total_net_value", RW) \
  P(56, 8, double, field56, "net_value", RW) \
  P(64, 8, double, field64, "balance", RW) \
  P(72, 8, double, field72, "balance", RW) \
  P(80, 8, double, field80, "balance", RW) \
  P(88, 8, double, option_balance, "option_balance", RW) \
  P(96, 8, double, field96, "balance", RW) \
  P(104, 8, double, hgt_balance, "hgt_balance", RW) \
  P(112, 8, double, sgt_balance, "sgt_balance", RW)

// Same layout and names as _QueryCreditDetailReq.
#define ZIREDIRU_FIELDS__QueryIPOLuckyInfoReq(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(28, 4, int32, m_nStartDate, "start_date", RW) \
  F(32, 4, int32, m_nEndDate, "end_date", RW)

// Opens with the same five fields as QZOrderDetail. lucky_no is a 32-byte text at 108, and
// purchase_date is a 16-byte text, narrower than the 24 bytes in IPOData.
#define ZIREDIRU_FIELDS_QZCIPOLuckyInfo(F, P) \
  F(0, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(24, 16, text<16>, m_strBrokerID, "broker_id", RW) \
  F(40, 4, int32, m_nBrokerType, "broker_type", RW) \
  F(44, 4, int32, m_nPlatformID, "platform_id", RW) \
  F(48, 4, int32, m_nAccountType, "account_type", RW) \
  F(52, 16, text<16>, m_strExchangeID, "exchange_id", RW) \
  F(68, 16, text<16>, m_strInstrumentID, "instrument_id", RW) \
  F(84, 4, int32, m_nLuckyVolume, "lucky_volume", RW) \
  F(88, 8, double, m_dLuckyAmount, "lucky_amount", RW) \
  F(96, 8, double, m_dLuckyPrice, "lucky_price", RW) \
  F(104, 4, int32, m_nCancelVolume, "cancel_volume", RW) \
  F(108, 32, text<32>, m_strLuckyNo, "lucky_no", RW) \
  F(140, 16, text<16>, m_strPurchaseDate, "purchase_date", RW) \
  F(156, 4, int32, m_nBizDate, "biz_date", RW)

// The same 28 bytes as _QueryStockAssetReq with the two fields swapped: the id text at 0 and
// account_type at 24, so the two records cannot stand in for each other. _QueryAppointmentInfoReq,
// _QuerySMTSecuInfoReq and _QuerySmartAlgoTaskReq use this order too.
#define ZIREDIRU_FIELDS__QueryNewPurchaseLimitReq(F, P) \
  F(0, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(24, 4, int32, m_nAccountType, "account_type", RW)

// A 24-byte key text and its int32 value, 28 bytes.
#define ZIREDIRU_FIELDS_NewPurchaseLimitInfo(F, P) \
  F(0, 24, text<24>, m_strNewPurchaseLimitKey, "new_purchase_limit_key", RW) \
  F(24, 4, int32, m_nNewPurchaseLimitValue, "new_purchase_limit_value", RW)

// A single eight-byte text, holding at most seven bytes before the NUL.
#define ZIREDIRU_FIELDS__QueryIPODataReq(F, P) \
  F(0, 8, text<8>, m_strIPOType, "ipo_type", RW)

// Texts of 16, 32 and 8 bytes precede the two int32 limits at 56 and 60, and the issue price
// double ends at 96.
#define ZIREDIRU_FIELDS_IPOData(F, P) \
  F(0, 16, text<16>, m_strIPOCode, "ipo_code", RW) \
  F(16, 32, text<32>, m_strIPOName, "ipo_name", RW) \
  F(48, 8, text<8>, m_strIPOType, "ipo_type", RW) \
  F(56, 4, int32, m_nMaxPurchaseNum, "max_purchase_num", RW) \
  F(60, 4, int32, m_nMinPurchaseNum, "min_purchase_num", RW) \
  F(64, 24, text<24>, m_strPurchaseDate, "purchase_date", RW) \
  F(88, 8, double, m_dIssuePrice, "issue_price", RW)

#define ZIREDIRU_FIELDS__QueryAppointmentInfoReq(F, P) \
  F(0, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(24, 4, int32, m_nAccountType, "account_type", RW)

// A success boolean and a 128-byte error text take bytes 0 to 129, a prefix that SMTSecuInfo and
// SMTSecuRate share. Every later offset is odd, and the record ends at 321.
#define ZIREDIRU_FIELDS_AppointmentInfo(F, P) \
  F(0, 1, boolean, m_bSuccess, "success", RW) \
  F(1, 128, text<128>, m_strError, "error", RW) \
  F(129, 16, text<16>, m_strFundAccount, "fund_account", RW) \
  F(145, 24, text<24>, m_strCompactId, "compact_id", RW) \
  F(169, 24, text<24>, m_strOrigCompactId, "orig_compact_id", RW) \
  F(193, 16, text<16>, m_strExchangeType, "exchange_type", RW) \
  F(209, 16, text<16>, m_strStockCode, "stock_code", RW) \
  F(225, 24, text<24>, m_strStockName, "stock_name", RW) \
  F(249, 4, int32, m_nContractEndDate, "contract_end_date", RW) \
  F(253, 8, double, m_dFeeRatio, "fee_ratio", RW) \
  F(261, 4, int32, m_nCompactTerm, "compact_term", RW) \
  F(265, 4, int32, m_nCompactAmount, "compact_amount", RW) \
  F(269, 4, int32, m_nCompactRepayDate, "compact_repay_date", RW) \
  F(273, 24, text<24>, m_strCompactStatus, "compact_status", RW) \
  F(297, 24, text<24>, m_strPositionStr, "position_str", RW)

// The 24-byte account id comes first, then a 16-byte stock code. Three doubles from 48 and a begin
// date text end the record at 88.
#define ZIREDIRU_FIELDS__SmtAppointmentReq(F, P) \
  F(0, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(24, 16, text<16>, m_strStockCode, "stock_code", RW) \
  F(40, 4, int32, m_nAptDays, "apt_days", RW) \
  F(44, 4, int32, m_nVolume, "volume", RW) \
  F(48, 8, double, m_dFareRatio, "fare_ratio", RW) \
  F(56, 8, double, m_dSubRareRatio, "sub_rare_ratio", RW) \
  F(64, 8, double, m_dFineRatio, "fine_ratio", RW) \
  F(72, 16, text<16>, m_strBeginDate, "begin_date", RW)

// order_id is an int64 at 24, right after the account id text.
#define ZIREDIRU_FIELDS_SmtAppointmentResp(F, P) \
  F(0, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(24, 8, int64, m_nOrderID, "order_id", RW) \
  F(32, 4, int32, m_nErrorID, "error_id", RW) \
  F(36, 128, text<128>, m_strErrorMsg, "error_msg", RW)

#define ZIREDIRU_FIELDS__QuerySMTSecuInfoReq(F, P) \
  F(0, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(24, 4, int32, m_nAccountType, "account_type", RW)

// BatchSMTSecuRate repeats these thirteen fields at the same offsets, with its first member named
// m_bAllSuccess instead of m_bSuccess.
#define ZIREDIRU_FIELDS_SMTSecuInfo(F, P) \
  F(0, 1, boolean, m_bSuccess, "success", RW) \
  F(1, 128, text<128>, m_strError, "error", RW) \
  F(129, 16, text<16>, m_strCreditType, "credit_type", RW) \
  F(145, 16, text<16>, m_strTradeType, "trade_type", RW) \
  F(161, 16, text<16>, m_strExchangeType, "exchange_type", RW) \
  F(177, 16, text<16>, m_strStockCode, "stock_code", RW) \
  F(193, 24, text<24>, m_strStockName, "stock_name", RW) \
  F(217, 4, int32, m_nCompactTerm, "compact_term", RW) \
  F(221, 4, int32, m_nMaxTerm, "max_term", RW) \
  F(225, 4, int32, m_nLendAmount, "lend_amount", RW) \
  F(229, 128, text<128>, m_strRemark, "remark", RW) \
  F(357, 16, text<16>, m_strFareWay, "fare_way", RW) \
  F(373, 8, double, m_dFareRateNew, "fare_rate_new", RW)

// The account id comes first, then account_type at 24, the stock code, max_term, and three 16-byte
// texts up to 96.
#define ZIREDIRU_FIELDS__QuerySMTSecuRateReq(F, P) \
  F(0, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(24, 4, int32, m_nAccountType, "account_type", RW) \
  F(28, 16, text<16>, m_strStockCode, "stock_code", RW) \
  F(44, 4, int32, m_nMaxTerm, "max_term", RW) \
  F(48, 16, text<16>, m_strFareWay, "fare_way", RW) \
  F(64, 16, text<16>, m_strCreditType, "credit_type", RW) \
  F(80, 16, text<16>, m_strTradeType, "trade_type", RW)

// The three doubles at 129, 137 and 145 are the ones BatchSMTSecuRate appends at 381, 389 and 397.
#define ZIREDIRU_FIELDS_SMTSecuRate(F, P) \
  F(0, 1, boolean, m_bSuccess, "success", RW) \
  F(1, 128, text<128>, m_strError, "error", RW) \
  F(129, 8, double, m_dFareRatio, "fare_ratio", RW) \
  F(137, 8, double, m_dSubRareRatio, "sub_rare_ratio", RW) \
  F(145, 8, double, m_dFineRatio, "fine_ratio", RW)

// This record has no Python names, so each field is bound under its member name. batchRateOf reads
// each field from the reply key that modelKeyOf derives, so m_dFareRateNew is filled from
// "fareRateNew" and m_bAllSuccess from "allSuccess". Renaming a member here changes which key
// fills it.
#define ZIREDIRU_FIELDS_BatchSMTSecuRate(F, P) \
  F(0, 1, boolean, m_bAllSuccess, nullptr, RW) \
  F(1, 128, text<128>, m_strError, nullptr, RW) \
  F(129, 16, text<16>, m_strCreditType, nullptr, RW) \
  F(145, 16, text<16>, m_strTradeType, nullptr, RW) \
  F(161, 16, text<16>, m_strExchangeType, nullptr, RW) \
  F(177, 16, text<16>, m_strStockCode, nullptr, RW) \
  F(193, 24, text<24>, m_strStockName, nullptr, RW) \
  F(217, 4, int32, m_nCompactTerm, nullptr, RW) \
  F(221, 4, int32, m_nMaxTerm, nullptr, RW) \
  F(225, 4, int32, m_nLendAmount, nullptr, RW) \
  F(229, 128, text<128>, m_strRemark, nullptr, RW) \
  F(357, 16, text<16>, m_strFareWay, nullptr, RW) \
  F(373, 8, double, m_dFareRateNew, nullptr, RW) \
  F(381, 8, double, m_dFareRatio, nullptr, RW) \
  F(389, 8, double, m_dSubRareRatio, nullptr, RW) \
  F(397, 8, double, m_dFineRatio, nullptr, RW)

// From here to OperateSmartAlgoTaskResp no field has a Python name. The price double is at 32,
// before the stock code at 40.
#define ZIREDIRU_FIELDS__TransferParam(F, P) \
  F(0, 4, int32, m_nAccountType, nullptr, RW) \
  F(4, 24, text<24>, m_strAccountID, nullptr, RW) \
  F(28, 4, int32, m_nOrderType, nullptr, RW) \
  F(32, 8, double, m_dPrice, nullptr, RW) \
  F(40, 16, text<16>, m_strStockCode, nullptr, RW) \
  F(56, 4, int32, m_nOrderVolume, nullptr, RW) \
  F(60, 4, int32, m_nCreditTransferType, nullptr, RW)

// The success boolean at 24 follows the account id, so the message starts at 25 and ends at 153.
#define ZIREDIRU_FIELDS_TransferResp(F, P) \
  F(0, 24, text<24>, m_strAccountID, nullptr, RW) \
  F(24, 1, boolean, m_bSuccess, nullptr, RW) \
  F(25, 128, text<128>, m_strMsg, nullptr, RW)

#define ZIREDIRU_FIELDS__QueryComFundReq(F, P) \
  F(0, 4, int32, m_nAccountType, nullptr, RW) \
  F(4, 24, text<24>, m_strAccountID, nullptr, RW)

// Eight doubles run from 145 in eight-byte steps, the last ending at 209.
#define ZIREDIRU_FIELDS_ComFund(F, P) \
  F(0, 1, boolean, m_bSuccess, nullptr, RW) \
  F(1, 128, text<128>, m_strMsg, nullptr, RW) \
  F(129, 16, text<16>, m_strMoneyType, nullptr, RW) \
  F(145, 8, double, m_dCurrentBalance, nullptr, RW) \
  F(153, 8, double, m_dEnableBalance, nullptr, RW) \
  F(161, 8, double, m_dFetchBalance, nullptr, RW) \
  F(169, 8, double, m_dInterest, nullptr, RW) \
  F(177, 8, double, m_dAssetBalance, nullptr, RW) \
  F(185, 8, double, m_dFetchCash, nullptr, RW) \
  F(193, 8, double, m_dMarketValue, nullptr, RW) \
  F(201, 8, double, m_dDebt, nullptr, RW)

#define ZIREDIRU_FIELDS__QueryComPositionReq(F, P) \
  F(0, 4, int32, m_nAccountType, nullptr, RW) \
  F(4, 24, text<24>, m_strAccountID, nullptr, RW)

// A second boolean closes the record at 297. The account id sits at 129, after the message, not at
// the front.
#define ZIREDIRU_FIELDS_ComPosition(F, P) \
  F(0, 1, boolean, m_bSuccess, nullptr, RW) \
  F(1, 128, text<128>, m_strMsg, nullptr, RW) \
  F(129, 24, text<24>, m_strAccountID, nullptr, RW) \
  F(153, 16, text<16>, m_strHandFlag, nullptr, RW) \
  F(169, 16, text<16>, m_strExchangeType, nullptr, RW) \
  F(185, 16, text<16>, m_strStockCode, nullptr, RW) \
  F(201, 24, text<24>, m_strStockName, nullptr, RW) \
  F(225, 8, double, m_dTotalAmt, nullptr, RW) \
  F(233, 8, double, m_dEnableAmount, nullptr, RW) \
  F(241, 8, double, m_dLastPrice, nullptr, RW) \
  F(249, 8, double, m_dCostPrice, nullptr, RW) \
  F(257, 8, double, m_dIncome, nullptr, RW) \
  F(265, 8, double, m_dIncomeRate, nullptr, RW) \
  F(273, 8, double, m_dMarketValue, nullptr, RW) \
  F(281, 8, double, m_dCostBalance, nullptr, RW) \
  F(289, 4, int32, m_nBsOnTheWayVol, nullptr, RW) \
  F(293, 4, int32, m_nPrEnableVol, nullptr, RW) \
  F(297, 1, boolean, m_bIsutfInterface, nullptr, RW)

#define ZIREDIRU_FIELDS__QuerySmartAlgoTaskReq(F, P) \
  F(0, 24, text<24>, m_strAccountID, nullptr, RW) \
  F(24, 4, int32, m_nAccountType, nullptr, RW)

// Every int32 field of this record starts at -1 in a new record, while the two texts start empty.
#define ZIREDIRU_FIELDS_SmartAlgoTask(F, P) \
  F(0, 24, text<24>, m_strAccountID, nullptr, RW) \
  F(24, 16, text<16>, m_strStockCode, nullptr, RW) \
  F(40, 4, int32, m_nTaskId, nullptr, RW, -1) \
  F(44, 4, int32, m_eStatus, nullptr, RW, -1) \
  F(48, 48, text<48>, m_strMsg, nullptr, RW) \
  F(96, 4, int32, m_nBusinessNum, nullptr, RW, -1) \
  F(100, 4, int32, m_nOrderNum, nullptr, RW, -1) \
  F(104, 4, int32, m_nStartTime, nullptr, RW, -1) \
  F(108, 4, int32, m_nEndTime, nullptr, RW, -1) \
  F(112, 4, int32, m_nCancelTime, nullptr, RW, -1)

// The task id starts at -1 and the operate type at 0.
#define ZIREDIRU_FIELDS__OperateSmartAlgoTaskReq(F, P) \
  F(0, 24, text<24>, m_strAccountID, nullptr, RW) \
  F(24, 4, int32, m_nAccountType, nullptr, RW) \
  F(28, 4, int32, m_nTaskId, nullptr, RW, -1) \
  F(32, 4, int32, m_nOperateType, nullptr, RW)

// Two int32s at 1 and 5, both starting at -1, sit between the boolean and the two 128-byte texts.
#define ZIREDIRU_FIELDS_OperateSmartAlgoTaskResp(F, P) \
  F(0, 1, boolean, m_bSuccess, nullptr, RW) \
  F(1, 4, int32, m_nTaskId, nullptr, RW, -1) \
  F(5, 4, int32, m_eOperator, nullptr, RW, -1) \
  F(9, 128, text<128>, m_strReason, nullptr, RW) \
  F(137, 128, text<128>, m_strError, nullptr, RW)

// The boolean at 28 gives 29 bytes, and member m_bSub is bound in Python as "operate".
#define ZIREDIRU_FIELDS__SubSwitchReq(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RW) \
  F(28, 1, boolean, m_bSub, "operate", RW)

// Same offsets, access and Python names as _SubscribeResp.
#define ZIREDIRU_FIELDS__SubSwitchResp(F, P) \
  F(0, 4, int32, m_nAccountType, "account_type", RW) \
  F(4, 24, text<24>, m_strAccountID, "account_id", RO) \
  F(28, 4, int32, m_nSubscribeResult, "subscribe_result", RW)

// clang-format on
