#pragma once

// The client's 46 callbacks, in the order the module registers their binders. One row each:
//   N(slot, binder)                 no values
//   I(slot, binder)                 (seq, integer result)
//   R(slot, binder, record)         (seq, record)
//   L(slot, binder, record)         (seq, list of records)
//   P(slot, binder, record)         (record), pushed by the terminal
// clang-format off
#define ZIREDIRU_CALLBACKS(N, I, R, L, P) \
  N(onDisconnected, bindOnDisconnectedCallback) \
  I(onSubscribeResp, bindOnSubscribeRespCallback) \
  I(onUnsubscribeResp, bindOnUnsubscribeRespCallback) \
  R(onOrderStockResp, bindOnOrderStockRespCallback, _OrderStockResp) \
  R(onCancelOrderStockResp, bindOnCancelOrderStockRespCallback, _CancelOrderStockResp) \
  L(onQueryAccountInfos, bindOnQueryAccountInfosCallback, _AccountInfoV2) \
  L(onQueryAccountStatus, bindOnQueryAccountStatusCallback, QuantAccStatusNotify) \
  L(onQueryStockAsset, bindOnQueryStockAssetCallback, _StockAsset) \
  L(onQueryStockOrders, bindOnQueryStockOrdersCallback, _StockOrder) \
  L(onQueryStockTrades, bindOnQueryStockTradesCallback, _StockTrade) \
  L(onQueryStockPositions, bindOnQueryStockPositionsCallback, _StockPosition) \
  P(onStockAsset, bindOnStockAssetCallback, _StockAsset) \
  P(onStockOrder, bindOnStockOrderCallback, _StockOrder) \
  P(onStockTrade, bindOnStockTradeCallback, _StockTrade) \
  P(onStockPosition, bindOnStockPositionCallback, _StockPosition) \
  P(onOrderError, bindOnOrderErrorCallback, _OrderError) \
  P(onCancelError, bindOnCancelErrorCallback, _CancelError) \
  P(onUpdateAccountStatus, bindOnUpdateAccountStatusCallback, QuantAccStatusNotify) \
  L(onQueryCreditDetailResp, bindOnQueryCreditDetailRespCallback, _CreditDetail) \
  L(onQueryStkCompactsResp, bindOnQueryStkCompactsRespCallback, _StkCompacts) \
  L(onQueryCreditSubjectsResp, bindOnQueryCreditSubjectsRespCallback, _CreditSubjects) \
  L(onQueryCreditSloCodeResp, bindOnQueryCreditSloCodeRespCallback, _CreditSloCode) \
  L(onQueryCreditAssureResp, bindOnQueryCreditAssureRespCallback, _CreditAssure) \
  R(onSetCommandOrderParamResp, bindOnSetCommandOrderParamRespCallback, ModelStrategyCmdStockParamResp) \
  R(onCreateCommandResp, bindOnCreateCommandRespCallback, ModelCreateCmdResp) \
  R(onCancelCommandResp, bindOnCancelCommandRespCallback, ModelCancelCmdResp) \
  L(onQueryCommandResp, bindOnQueryCommandRespCallback, ModelStrategyCommand) \
  L(onQueryOrders, bindOnQueryOrdersCallback, QZOrderDetail) \
  L(onQueryTrades, bindOnQueryTradesCallback, QZDealDetail) \
  L(onQueryPositions, bindOnQueryPositionsCallback, QZPositionStatics) \
  L(onQueryProductNetValues, bindOnQueryProductNetValuesCallback, QZProductNetValue) \
  P(onProductNetValue, bindOnProductNetValueCallback, QZProductNetValue) \
  L(onQueryIPOLuckyInfo, bindOnQueryIPOLuckyInfoCallback, QZCIPOLuckyInfo) \
  L(onQueryNewPurchaseLimit, bindOnQueryNewPurchaseLimitCallback, NewPurchaseLimitInfo) \
  L(onQueryIPOData, bindOnQueryIPODataCallback, IPOData) \
  L(onQueryAppointmentInfoResp, bindOnQueryAppointmentInfoRespCallback, AppointmentInfo) \
  R(onSmtAppointmentResp, bindOnSmtAppointmentRespCallback, SmtAppointmentResp) \
  L(onQuerySMTSecuInfoResp, bindOnQuerySMTSecuInfoRespCallback, SMTSecuInfo) \
  L(onQuerySMTSecuRateResp, bindOnQuerySMTSecuRateRespCallback, SMTSecuRate) \
  L(onQueryBatchSMTSecuRateResp, bindOnQueryBatchSMTSecuRateRespCallback, BatchSMTSecuRate) \
  R(onTransferResp, bindOnTransferRespCallback, TransferResp) \
  L(onQueryComFundResp, bindOnQueryComFundRespCallback, ComFund) \
  L(onQueryComPositionResp, bindOnQueryComPositionRespCallback, ComPosition) \
  L(onQuerySmartAlgoTaskResp, bindOnQuerySmartAlgoTaskRespCallback, SmartAlgoTask) \
  R(onOperateSmartAlgoTaskResp, bindOnOperateSmartAlgoTaskRespCallback, OperateSmartAlgoTaskResp) \
  I(onSubSwitchResp, bindOnSubSwitchRespCallback)
// clang-format on
