#pragma once

// The single-record requests of the client, in the order the module registers them. One row
// each:
//   S(method, request record, bytes, up type, type id, callback slot, not connected, None)
// `not connected` names what the caller hears while the client is not connected (see
// NotConnected in velqo_async_client.h); `None` is what the method returns for a None request:
// Zero, or Seq for the one method that tests the request and the link in one condition.
// clang-format off
#define ZIREDIRU_REQUESTS(S) \
  S(cancelCommandWithSeq, ModelCancelCmdReq, 96, 30023, 19, onCancelCommandResp, Nothing, Zero) \
  S(cancelOrderStockImmediateWithSeq, ModelCancelImmediateParam, 64, 30029, 23, onCancelOrderStockResp, CancelRecord, Zero) \
  S(cancelOrderStockWithSeq, _CancelOrderStockReq, 64, 20003, 4, onCancelOrderStockResp, CancelRecord, Zero) \
  S(createCommandWithSeq, ModelCreateCmdReq, 220, 30021, 18, onCreateCommandResp, Nothing, Seq) \
  S(orderStockImmediateWithSeq, ModelOrderImmediateParam, 112, 30028, 22, onOrderStockResp, OrderRecord, Zero) \
  S(orderStockWithSeq, _OrderStockReq, 112, 20001, 3, onOrderStockResp, OrderRecord, Zero) \
  S(queryAccountInfosWithSeq, _QueryAccountInfosReq, 1, 3015, 14, onQueryAccountInfos, EmptyList, Zero) \
  S(queryAccountStatusWithSeq, _QueryAccountStatusReq, 1, 30038, 15, onQueryAccountStatus, EmptyList, Zero) \
  S(queryCreditAssureWithSeq, _QueryCreditAssureReq, 28, 3013, 13, onQueryCreditAssureResp, EmptyList, Zero) \
  S(queryCreditDetailWithSeq, _QueryCreditDetailReq, 36, 40001, 9, onQueryCreditDetailResp, EmptyList, Zero) \
  S(queryCreditSloCodeWithSeq, _QueryCreditSloCodeReq, 28, 3011, 12, onQueryCreditSloCodeResp, EmptyList, Zero) \
  S(queryCreditSubjectsWithSeq, _QueryCreditSubjectsReq, 28, 3009, 11, onQueryCreditSubjectsResp, EmptyList, Zero) \
  S(queryCommandWithSeq, ModelQueryStrategyCommandReq, 1, 30026, 21, onQueryCommandResp, Nothing, Zero) \
  S(queryIPOLuckyInfoWithSeq, _QueryIPOLuckyInfoReq, 36, 30039, 28, onQueryIPOLuckyInfo, EmptyList, Zero) \
  S(queryOrdersWithSeq, _QueryOrderDetailReq, 36, 30030, 24, onQueryOrders, EmptyList, Zero) \
  S(queryPositionsWithSeq, _QueryPositionStaticsReq, 36, 30034, 26, onQueryPositions, EmptyList, Zero) \
  S(queryProductNetValuesWithSeq, _QueryProductNetValueReq, 12, 30036, 27, onQueryProductNetValues, EmptyList, Zero) \
  S(queryStkCompactsWithSeq, _QueryStkCompactsReq, 28, 3007, 10, onQueryStkCompactsResp, EmptyList, Zero) \
  S(queryStockAssetWithSeq, _QueryStockAssetReq, 28, 20005, 5, onQueryStockAsset, EmptyList, Zero) \
  S(queryStockOrdersWithSeq, _QueryStockOrdersReq, 37, 20006, 6, onQueryStockOrders, EmptyList, Zero) \
  S(queryStockPositionsWithSeq, _QueryStockPositionsReq, 44, 20008, 8, onQueryStockPositions, EmptyList, Zero) \
  S(queryStockTradesWithSeq, _QueryStockTradesReq, 28, 20007, 7, onQueryStockTrades, EmptyList, Zero) \
  S(queryTradesWithSeq, _QueryDealDetailReq, 36, 30032, 25, onQueryTrades, EmptyList, Zero) \
  S(sendCancelCommandOrderReqWithSeq, ModelCancelOrderWithCmdReq, 68, 30025, 20, onCancelOrderStockResp, Nothing, Zero) \
  S(sendCommandOrderReqWithSeq, ModelOrderWithCmdReq, 116, 30017, 16, onOrderStockResp, Nothing, Zero) \
  S(queryNewPurchaseLimitWithSeq, _QueryNewPurchaseLimitReq, 28, 50001, 29, onQueryNewPurchaseLimit, EmptyList, Zero) \
  S(queryIPODataWithSeq, _QueryIPODataReq, 8, 50003, 30, onQueryIPOData, EmptyList, Zero) \
  S(subscribeWithSeq, _SubscribeReq, 32, 20009, 1, onSubscribeResp, MinusOne, Zero) \
  S(unsubscribeWithSeq, _UnsubscribeReq, 28, 20011, 2, onUnsubscribeResp, MinusOne, Zero) \
  S(queryAppointmentInfoWithSeq, _QueryAppointmentInfoReq, 28, 50005, 31, onQueryAppointmentInfoResp, EmptyList, Zero) \
  S(smtAppointmentWithSeq, _SmtAppointmentReq, 88, 50007, 32, onSmtAppointmentResp, AppointmentRecord, Zero) \
  S(querySMTSecuInfoWithSeq, _QuerySMTSecuInfoReq, 28, 50009, 33, onQuerySMTSecuInfoResp, EmptyList, Zero) \
  S(querySMTSecuRateWithSeq, _QuerySMTSecuRateReq, 96, 50011, 34, onQuerySMTSecuRateResp, EmptyList, Zero) \
  S(transferWithSeq, _TransferParam, 64, 50019, 36, onTransferResp, TransferRecord, Zero) \
  S(queryComFundWithSeq, _QueryComFundReq, 28, 50021, 37, onQueryComFundResp, EmptyList, Zero) \
  S(queryComPositionWithSeq, _QueryComPositionReq, 28, 50023, 38, onQueryComPositionResp, EmptyList, Zero) \
  S(querySmartAlgoTaskWithSeq, _QuerySmartAlgoTaskReq, 28, 50013, 39, onQuerySmartAlgoTaskResp, EmptyList, Zero) \
  S(operateSmartAlgoTaskWithSeq, _OperateSmartAlgoTaskReq, 36, 50015, 40, onOperateSmartAlgoTaskResp, TaskRecord, Zero) \
  S(subSwitchWithSeq, _SubSwitchReq, 29, 50017, 41, onSubSwitchResp, MinusOne, Zero)
// clang-format on

// Request type ids whose failure reaches a callback although no single-record row has them:
//   E(type id, callback slot)
// clang-format off
#define ZIREDIRU_EXTRA_FAILURES(E) \
  E(17, onSetCommandOrderParamResp) \
  E(35, onQueryBatchSMTSecuRateResp)
// clang-format on

// The request type id of the batch-rate model request, whose answer may be a status document.
inline constexpr int kBatchRateTypeId = 35;
