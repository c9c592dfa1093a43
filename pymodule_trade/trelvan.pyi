# Typing stub of the trading module: record classes whose attributes read and write the
# record's bytes. Text attributes read as str and take str or bytes.
# The client: lifecycle methods and the callback binders (a callable, or None to unbind).
# Made by scripts/trelvan_stub.py from the built module; edit the binding, not this file.
from typing import Callable, List, Optional, Sequence, Union

class ConnectReq:
    """Sent by connect; a script needs none."""
    def __init__(self) -> None: ...
    m_nSessionID: int
    m_nPID: int
    session_id: int
    pid: int

class ConnectResp:
    """The terminal's answer to connect; a script sees none."""
    def __init__(self) -> None: ...
    m_nSessionID: int
    session_id: int

class WakeUp:
    """Sent by stop to the client's own queue; a script needs none. Sent as one byte 0; it has
    no fields."""
    def __init__(self) -> None: ...

class QuantError:
    """The terminal's error reply; error_id -2 marks a request timed out. No callback receives
    it: the failed request's callback hears its neutral value."""
    def __init__(self) -> None: ...
    m_nErrorID: int
    error_id: int

class SubscribeReq:
    """The request of subscribeWithSeq."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    m_nMetaType: int
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    meta_type: int

class SubscribeResp:
    """The reply to subscribeWithSeq: the callback of bindOnSubscribeRespCallback receives (seq,
    subscribe_result) alone, -1 while not connected, on an error reply or a time-out."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    m_nSubscribeResult: int
    account_type: int
    @property
    def account_id(self) -> str: ...
    subscribe_result: int

class UnsubscribeReq:
    """The request of unsubscribeWithSeq."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...

class UnsubscribeResp:
    """The reply to unsubscribeWithSeq: the callback of bindOnUnsubscribeRespCallback receives
    (seq, unsubscribe_result) alone, -1 while not connected, on an error reply or a time-out."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    m_nUnsubscribeResult: int
    account_type: int
    @property
    def account_id(self) -> str: ...
    unsubscribe_result: int

class OrderStockReq:
    """The request of orderStockWithSeq."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strStockCode(self) -> str: ...
    @m_strStockCode.setter
    def m_strStockCode(self, value: Union[str, bytes]) -> None: ...
    m_nOrderType: int
    m_nOrderVolume: int
    m_nPriceType: int
    m_dPrice: float
    @property
    def m_strStrategyName(self) -> str: ...
    @m_strStrategyName.setter
    def m_strStrategyName(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strOrderRemark(self) -> str: ...
    @m_strOrderRemark.setter
    def m_strOrderRemark(self, value: Union[str, bytes]) -> None: ...
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    @property
    def stock_code(self) -> str: ...
    @stock_code.setter
    def stock_code(self, value: Union[str, bytes]) -> None: ...
    order_type: int
    order_volume: int
    price_type: int
    price: float
    @property
    def strategy_name(self) -> str: ...
    @strategy_name.setter
    def strategy_name(self, value: Union[str, bytes]) -> None: ...
    @property
    def order_remark(self) -> str: ...
    @order_remark.setter
    def order_remark(self, value: Union[str, bytes]) -> None: ...

class OrderStockResp:
    """The reply to orderStockImmediateWithSeq, orderStockWithSeq, sendCommandOrderReqWithSeq or
    smartOrderStockWithSeq: the callback of bindOnOrderStockRespCallback receives (seq,
    OrderStockResp). order_id -1: the order was made while not connected (or stopped) and never
    sent (account_type and account_id are its record's, 0 and empty for a smart order). Every
    field 0: an error reply or a time-out. Otherwise the terminal's order_id, error_id and
    error_msg."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    m_nOrderID: int
    @property
    def m_strStrategyName(self) -> str: ...
    @property
    def m_strOrderRemark(self) -> str: ...
    m_nErrorID: int
    @property
    def m_strErrorMsg(self) -> str: ...
    account_type: int
    @property
    def account_id(self) -> str: ...
    order_id: int
    @property
    def strategy_name(self) -> str: ...
    @property
    def order_remark(self) -> str: ...
    error_id: int
    @property
    def error_msg(self) -> str: ...

class CancelOrderStockReq:
    """The request of cancelOrderStockWithSeq."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    m_nOrderID: int
    m_nMarket: int
    @property
    def m_strOrderSysID(self) -> str: ...
    @m_strOrderSysID.setter
    def m_strOrderSysID(self, value: Union[str, bytes]) -> None: ...
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    order_id: int
    market: int
    @property
    def order_sysid(self) -> str: ...
    @order_sysid.setter
    def order_sysid(self, value: Union[str, bytes]) -> None: ...

class CancelOrderStockResp:
    """The reply to cancelOrderStockImmediateWithSeq, cancelOrderStockWithSeq or
    sendCancelCommandOrderReqWithSeq: the callback of bindOnCancelOrderStockRespCallback
    receives (seq, CancelOrderStockResp). cancel_result -1: the cancel was made while not
    connected (or stopped) and never sent (account_type and account_id come from it). Every
    field 0: an error reply or a time-out."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    m_nCancelResult: int
    m_nOrderID: int
    @property
    def m_strOrderSysID(self) -> str: ...
    m_nErrorID: int
    @property
    def m_strErrorMsg(self) -> str: ...
    account_type: int
    @property
    def account_id(self) -> str: ...
    cancel_result: int
    order_id: int
    @property
    def order_sysid(self) -> str: ...
    error_id: int
    @property
    def error_msg(self) -> str: ...

class QueryStockAssetReq:
    """The request of queryStockAssetWithSeq."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...

class QueryAccountInfosReq:
    """The request of queryAccountInfosWithSeq. Sent as one byte 0; it has no fields."""
    def __init__(self) -> None: ...

class QueryAccountStatusReq:
    """The request of queryAccountStatusWithSeq. Sent as one byte 0; it has no fields."""
    def __init__(self) -> None: ...

class QueryCreditDetailReq:
    """The request of queryCreditDetailWithSeq."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    m_nStartDate: int
    m_nEndDate: int
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    start_date: int
    end_date: int

class QueryStockOrdersReq:
    """The request of queryStockOrdersWithSeq."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    m_nOrderID: int
    m_bCanCancel: bool
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    order_id: int
    can_cancel: bool

class QueryStockTradesReq:
    """The request of queryStockTradesWithSeq."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...

class QueryStockPositionsReq:
    """The request of queryStockPositionsWithSeq."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strStockCode(self) -> str: ...
    @m_strStockCode.setter
    def m_strStockCode(self, value: Union[str, bytes]) -> None: ...
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    @property
    def stock_code(self) -> str: ...
    @stock_code.setter
    def stock_code(self, value: Union[str, bytes]) -> None: ...

class QzAccountInfo:
    """The reply to queryAccountInfosWithSeq: the callback of bindOnQueryAccountInfosCallback
    receives (seq, [QzAccountInfo, ...]). A new one holds product_id -1 and login_status -1,
    every other field 0."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    m_nBrokerType: int
    m_nPlatformID: int
    @property
    def m_strBrokerID(self) -> str: ...
    @m_strBrokerID.setter
    def m_strBrokerID(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strProductName(self) -> str: ...
    @m_strProductName.setter
    def m_strProductName(self, value: Union[str, bytes]) -> None: ...
    m_nProductID: int
    @property
    def m_strBrokerName(self) -> str: ...
    @m_strBrokerName.setter
    def m_strBrokerName(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strProductCode(self) -> str: ...
    @m_strProductCode.setter
    def m_strProductCode(self, value: Union[str, bytes]) -> None: ...
    m_nStatus: int
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    broker_type: int
    platform_id: int
    @property
    def broker_id(self) -> str: ...
    @broker_id.setter
    def broker_id(self, value: Union[str, bytes]) -> None: ...
    @property
    def product_name(self) -> str: ...
    @product_name.setter
    def product_name(self, value: Union[str, bytes]) -> None: ...
    product_id: int
    @property
    def broker_name(self) -> str: ...
    @broker_name.setter
    def broker_name(self, value: Union[str, bytes]) -> None: ...
    @property
    def product_code(self) -> str: ...
    @product_code.setter
    def product_code(self, value: Union[str, bytes]) -> None: ...
    login_status: int

class QzAsset:
    """The reply to queryStockAssetWithSeq: the callback of bindOnQueryStockAssetCallback
    receives (seq, [QzAsset, ...]). Pushed by the terminal: the callback of
    bindOnStockAssetCallback receives each one alone."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    m_dCash: float
    m_dFrozenCash: float
    m_dMarketValue: float
    m_dTotalAsset: float
    account_type: int
    @property
    def account_id(self) -> str: ...
    cash: float
    frozen_cash: float
    market_value: float
    total_asset: float

class QzOrder:
    """The reply to queryStockOrdersWithSeq: the callback of bindOnQueryStockOrdersCallback
    receives (seq, [QzOrder, ...]). Pushed by the terminal: the callback of
    bindOnStockOrderCallback receives each one alone."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @property
    def m_strStockCode(self) -> str: ...
    m_nOrderID: int
    m_nOrderTime: int
    m_nOrderType: int
    m_nOrderVolume: int
    m_nPriceType: int
    m_dPrice: float
    m_nTradedVolume: int
    m_dTradedPrice: float
    m_nOrderStatus: int
    @property
    def m_strOrderSysID(self) -> str: ...
    @property
    def m_strStatusMsg(self) -> str: ...
    @property
    def m_strStrategyName(self) -> str: ...
    @property
    def m_strOrderRemark(self) -> str: ...
    account_type: int
    @property
    def account_id(self) -> str: ...
    @property
    def stock_code(self) -> str: ...
    order_id: int
    order_time: int
    order_type: int
    order_volume: int
    price_type: int
    price: float
    traded_volume: int
    traded_price: float
    order_status: int
    @property
    def order_sysid(self) -> str: ...
    @property
    def status_msg(self) -> str: ...
    @property
    def strategy_name(self) -> str: ...
    @property
    def order_remark(self) -> str: ...

class QzTrade:
    """The reply to queryStockTradesWithSeq: the callback of bindOnQueryStockTradesCallback
    receives (seq, [QzTrade, ...]). Pushed by the terminal: the callback of
    bindOnStockTradeCallback receives each one alone."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @property
    def m_strStockCode(self) -> str: ...
    @property
    def m_strTradedID(self) -> str: ...
    m_nTradedTime: int
    m_dTradedPrice: float
    m_nTradedVolume: int
    m_dTradedAmount: float
    m_nOrderID: int
    m_nOrderType: int
    @property
    def m_strOrderSysID(self) -> str: ...
    @property
    def m_strStrategyName(self) -> str: ...
    @property
    def m_strOrderRemark(self) -> str: ...
    account_type: int
    @property
    def account_id(self) -> str: ...
    @property
    def stock_code(self) -> str: ...
    @property
    def traded_id(self) -> str: ...
    traded_time: int
    traded_price: float
    traded_volume: int
    traded_amount: float
    order_id: int
    order_type: int
    @property
    def order_sysid(self) -> str: ...
    @property
    def strategy_name(self) -> str: ...
    @property
    def order_remark(self) -> str: ...

class QzPosition:
    """The reply to queryStockPositionsWithSeq: the callback of
    bindOnQueryStockPositionsCallback receives (seq, [QzPosition, ...]). Pushed by the terminal:
    the callback of bindOnStockPositionCallback receives each one alone."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @property
    def m_strStockCode(self) -> str: ...
    m_nVolume: int
    m_nCanUseVolume: int
    m_dOpenPrice: float
    m_dMarketValue: float
    m_nFrozenVolume: int
    m_nOnRoadVolume: int
    m_nYesterdayVolume: int
    m_dAvgPrice: float
    account_type: int
    @property
    def account_id(self) -> str: ...
    @property
    def stock_code(self) -> str: ...
    volume: int
    can_use_volume: int
    open_price: float
    market_value: float
    frozen_volume: int
    on_road_volume: int
    yesterday_volume: int
    avg_price: float

class QzCreditDetail:
    """The reply to queryCreditDetailWithSeq: the callback of
    bindOnQueryCreditDetailRespCallback receives (seq, [QzCreditDetail, ...])."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    m_nStatus: int
    m_nUpdateTime: int
    m_nCalcConfig: int
    m_dFrozenCash: float
    m_dBalance: float
    m_dAvailable: float
    m_dPositionProfit: float
    m_dMarketValue: float
    m_dFetchBalance: float
    m_dStockValue: float
    m_dFundValue: float
    m_dTotalDebt: float
    m_dEnableBailBalance: float
    m_dPerAssurescaleValue: float
    m_dAssureAsset: float
    m_dFinDebt: float
    m_dFinDealAvl: float
    m_dFinFee: float
    m_dSloDebt: float
    m_dSloMarketValue: float
    m_dSloFee: float
    m_dOtherFare: float
    m_dFinMaxQuota: float
    m_dFinEnableQuota: float
    m_dFinUsedQuota: float
    m_dSloMaxQuota: float
    m_dSloEnableQuota: float
    m_dSloUsedQuota: float
    m_dSloSellBalance: float
    m_dUsedSloSellBalance: float
    m_dSurplusSloSellBalance: float
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    status: int
    update_time: int
    calc_config: int
    frozen_cash: float
    balance: float
    available: float
    position_profit: float
    market_value: float
    fetch_balance: float
    stock_value: float
    fund_value: float
    total_debt: float
    enable_bail_balance: float
    per_assurescale_value: float
    assure_asset: float
    fin_debt: float
    fin_deal_avl: float
    fin_fee: float
    slo_debt: float
    slo_market_value: float
    slo_fee: float
    other_fare: float
    fin_max_quota: float
    fin_enable_quota: float
    fin_used_quota: float
    slo_max_quota: float
    slo_enable_quota: float
    slo_used_quota: float
    slo_sell_balance: float
    used_slo_sell_balance: float
    surplus_slo_sell_balance: float

class QzOrderError:
    """Pushed by the terminal: the callback of bindOnOrderErrorCallback receives each one alone.
    A new one holds seq -1, every other field 0."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    m_nOrderID: int
    m_nErrorID: int
    @property
    def m_strErrorMsg(self) -> str: ...
    @property
    def m_strStrategyName(self) -> str: ...
    @property
    def m_strOrderRemark(self) -> str: ...
    m_nSeq: int
    account_type: int
    @property
    def account_id(self) -> str: ...
    order_id: int
    error_id: int
    @property
    def error_msg(self) -> str: ...
    @property
    def strategy_name(self) -> str: ...
    @property
    def order_remark(self) -> str: ...
    seq: int

class QzCancelError:
    """Pushed by the terminal: the callback of bindOnCancelErrorCallback receives each one
    alone."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    m_nOrderID: int
    m_nErrorID: int
    m_nMarket: int
    @property
    def m_strOrderSysID(self) -> str: ...
    @property
    def m_strErrorMsg(self) -> str: ...
    account_type: int
    @property
    def account_id(self) -> str: ...
    order_id: int
    error_id: int
    market: int
    @property
    def order_sysid(self) -> str: ...
    @property
    def error_msg(self) -> str: ...

class QueryStkCompactsReq:
    """The request of queryStkCompactsWithSeq."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...

class StkCompacts:
    """The reply to queryStkCompactsWithSeq: the callback of bindOnQueryStkCompactsRespCallback
    receives (seq, [StkCompacts, ...])."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    m_eCompactType: int
    m_eCashgroupProp: int
    m_nExchangeID: int
    m_nOpenDate: int
    m_nBusinessVol: int
    m_nRealCompactVol: int
    m_nRetEndDate: int
    m_dBusinessBalance: float
    m_dBusinessFare: float
    m_dRealCompactBalance: float
    m_dRealCompactFare: float
    m_dRepaidFare: float
    m_dRepaidBalance: float
    @property
    def m_strInstrumentID(self) -> str: ...
    @m_strInstrumentID.setter
    def m_strInstrumentID(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strCompactId(self) -> str: ...
    @m_strCompactId.setter
    def m_strCompactId(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strPositionStr(self) -> str: ...
    @m_strPositionStr.setter
    def m_strPositionStr(self, value: Union[str, bytes]) -> None: ...
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    compact_type: int
    cashgroup_prop: int
    exchange_id: int
    open_date: int
    business_vol: int
    real_compact_vol: int
    ret_end_date: int
    business_balance: float
    businessFare: float
    real_compact_balance: float
    real_compact_fare: float
    repaid_fare: float
    repaid_balance: float
    @property
    def instrument_id(self) -> str: ...
    @instrument_id.setter
    def instrument_id(self, value: Union[str, bytes]) -> None: ...
    @property
    def compact_id(self) -> str: ...
    @compact_id.setter
    def compact_id(self, value: Union[str, bytes]) -> None: ...
    @property
    def position_str(self) -> str: ...
    @position_str.setter
    def position_str(self, value: Union[str, bytes]) -> None: ...

class QueryCreditSubjectsReq:
    """The request of queryCreditSubjectsWithSeq."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...

class CreditSubjects:
    """The reply to queryCreditSubjectsWithSeq: the callback of
    bindOnQueryCreditSubjectsRespCallback receives (seq, [CreditSubjects, ...])."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    m_eSloStatus: int
    m_eFinStatus: int
    m_nExchangeID: int
    m_dSloRatio: float
    m_dFinRatio: float
    @property
    def m_strInstrumentID(self) -> str: ...
    @m_strInstrumentID.setter
    def m_strInstrumentID(self, value: Union[str, bytes]) -> None: ...
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    slo_status: int
    fin_status: int
    exchange_id: int
    slo_ratio: float
    fin_ratio: float
    @property
    def instrument_id(self) -> str: ...
    @instrument_id.setter
    def instrument_id(self, value: Union[str, bytes]) -> None: ...

class QueryCreditSloCodeReq:
    """The request of queryCreditSloCodeWithSeq."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...

class CreditSloCode:
    """The reply to queryCreditSloCodeWithSeq: the callback of
    bindOnQueryCreditSloCodeRespCallback receives (seq, [CreditSloCode, ...])."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    m_nExchangeID: int
    m_eCashgroupProp: int
    m_nEnableAmount: int
    @property
    def m_strInstrumentID(self) -> str: ...
    @m_strInstrumentID.setter
    def m_strInstrumentID(self, value: Union[str, bytes]) -> None: ...
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    exchange_id: int
    cashgroup_prop: int
    enable_amount: int
    @property
    def instrument_id(self) -> str: ...
    @instrument_id.setter
    def instrument_id(self, value: Union[str, bytes]) -> None: ...

class QueryCreditAssureReq:
    """The request of queryCreditAssureWithSeq."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...

class CreditAssure:
    """The reply to queryCreditAssureWithSeq: the callback of
    bindOnQueryCreditAssureRespCallback receives (seq, [CreditAssure, ...])."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    m_nExchangeID: int
    m_eAssureStatus: int
    m_dAssureRatio: float
    @property
    def m_strInstrumentID(self) -> str: ...
    @m_strInstrumentID.setter
    def m_strInstrumentID(self, value: Union[str, bytes]) -> None: ...
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    exchange_id: int
    assure_status: int
    assure_ratio: float
    @property
    def instrument_id(self) -> str: ...
    @instrument_id.setter
    def instrument_id(self, value: Union[str, bytes]) -> None: ...

class QzAccountStatus:
    """The reply to queryAccountStatusWithSeq: the callback of bindOnQueryAccountStatusCallback
    receives (seq, [QzAccountStatus, ...]). Pushed by the terminal: the callback of
    bindOnUpdateAccountStatusCallback receives each one alone. A new one holds status -1, every
    other field 0."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    m_nStatus: int
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    status: int

class ModelOrderWithCmdReq:
    """The request of sendCommandOrderReqWithSeq."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strStockCode(self) -> str: ...
    @m_strStockCode.setter
    def m_strStockCode(self, value: Union[str, bytes]) -> None: ...
    m_nOrderType: int
    m_nOrderVolume: int
    m_nPriceType: int
    m_dPrice: float
    @property
    def m_strStrategyName(self) -> str: ...
    @m_strStrategyName.setter
    def m_strStrategyName(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strOrderRemark(self) -> str: ...
    @m_strOrderRemark.setter
    def m_strOrderRemark(self, value: Union[str, bytes]) -> None: ...
    m_nCmdId: int
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    @property
    def stock_code(self) -> str: ...
    @stock_code.setter
    def stock_code(self, value: Union[str, bytes]) -> None: ...
    order_type: int
    order_volume: int
    price_type: int
    price: float
    @property
    def strategy_name(self) -> str: ...
    @strategy_name.setter
    def strategy_name(self, value: Union[str, bytes]) -> None: ...
    @property
    def order_remark(self) -> str: ...
    @order_remark.setter
    def order_remark(self, value: Union[str, bytes]) -> None: ...
    cmd_id: int

class ModelCancelOrderWithCmdReq:
    """The request of sendCancelCommandOrderReqWithSeq."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    m_nOrderID: int
    m_nMarket: int
    @property
    def m_strOrderSysID(self) -> str: ...
    @m_strOrderSysID.setter
    def m_strOrderSysID(self, value: Union[str, bytes]) -> None: ...
    m_nCmdId: int
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    order_id: int
    market: int
    @property
    def order_sys_id(self) -> str: ...
    @order_sys_id.setter
    def order_sys_id(self, value: Union[str, bytes]) -> None: ...
    cmd_id: int

class ModelStrategyCmdStockParam:
    """setCommandOrderParamWithSeq sends a list of them."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strStockCode(self) -> str: ...
    @m_strStockCode.setter
    def m_strStockCode(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strStrategyName(self) -> str: ...
    @m_strStrategyName.setter
    def m_strStrategyName(self, value: Union[str, bytes]) -> None: ...
    m_nBuyVolume: int
    m_nSellVolume: int
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    @property
    def stock_code(self) -> str: ...
    @stock_code.setter
    def stock_code(self, value: Union[str, bytes]) -> None: ...
    @property
    def strategy_name(self) -> str: ...
    @strategy_name.setter
    def strategy_name(self, value: Union[str, bytes]) -> None: ...
    buy_volume: int
    sell_volume: int

class ModelStrategyCmdStockParamResp:
    """The reply to setCommandOrderParamWithSeq: the callback of
    bindOnSetCommandOrderParamRespCallback receives (seq, ModelStrategyCmdStockParamResp)."""
    def __init__(self) -> None: ...
    m_bSuccess: bool
    @property
    def m_strMsg(self) -> str: ...
    @m_strMsg.setter
    def m_strMsg(self, value: Union[str, bytes]) -> None: ...
    success: bool
    @property
    def msg(self) -> str: ...
    @msg.setter
    def msg(self, value: Union[str, bytes]) -> None: ...

class ModelCreateCmdReq:
    """The request of createCommandWithSeq."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strStrategyName(self) -> str: ...
    @m_strStrategyName.setter
    def m_strStrategyName(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strOrderRemark(self) -> str: ...
    @m_strOrderRemark.setter
    def m_strOrderRemark(self, value: Union[str, bytes]) -> None: ...
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    @property
    def strategy_name(self) -> str: ...
    @strategy_name.setter
    def strategy_name(self, value: Union[str, bytes]) -> None: ...
    @property
    def order_remark(self) -> str: ...
    @order_remark.setter
    def order_remark(self, value: Union[str, bytes]) -> None: ...

class ModelCreateCmdResp:
    """The reply to createCommandWithSeq: the callback of bindOnCreateCommandRespCallback
    receives (seq, ModelCreateCmdResp)."""
    def __init__(self) -> None: ...
    m_bSuccess: bool
    @property
    def m_strMsg(self) -> str: ...
    @m_strMsg.setter
    def m_strMsg(self, value: Union[str, bytes]) -> None: ...
    m_nCmdId: int
    success: bool
    @property
    def msg(self) -> str: ...
    @msg.setter
    def msg(self, value: Union[str, bytes]) -> None: ...
    cmd_id: int

class ModelCancelCmdReq:
    """The request of cancelCommandWithSeq."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strStrategyName(self) -> str: ...
    @m_strStrategyName.setter
    def m_strStrategyName(self, value: Union[str, bytes]) -> None: ...
    m_nCmdId: int
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    @property
    def strategy_name(self) -> str: ...
    @strategy_name.setter
    def strategy_name(self, value: Union[str, bytes]) -> None: ...
    cmd_id: int

class ModelCancelCmdResp:
    """The reply to cancelCommandWithSeq: the callback of bindOnCancelCommandRespCallback
    receives (seq, ModelCancelCmdResp)."""
    def __init__(self) -> None: ...
    m_bSuccess: bool
    @property
    def m_strMsg(self) -> str: ...
    @m_strMsg.setter
    def m_strMsg(self, value: Union[str, bytes]) -> None: ...
    m_nCmdId: int
    success: bool
    @property
    def msg(self) -> str: ...
    @msg.setter
    def msg(self, value: Union[str, bytes]) -> None: ...
    cmd_id: int

class ModelQueryCmdReq:
    """The request of queryCommandWithSeq. Sent as one byte 0; it has no fields."""
    def __init__(self) -> None: ...

class ModelStrategyCmd:
    """The reply to queryCommandWithSeq: the callback of bindOnQueryCommandRespCallback receives
    (seq, [ModelStrategyCmd, ...])."""
    def __init__(self) -> None: ...
    m_nCmdId: int
    m_nStatus: int
    @property
    def m_strStrategyName(self) -> str: ...
    @m_strStrategyName.setter
    def m_strStrategyName(self, value: Union[str, bytes]) -> None: ...
    m_nBrokerType: int
    @property
    def m_strAccountKey(self) -> str: ...
    @m_strAccountKey.setter
    def m_strAccountKey(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strRemark(self) -> str: ...
    @m_strRemark.setter
    def m_strRemark(self, value: Union[str, bytes]) -> None: ...
    cmd_id: int
    status: int
    @property
    def strategy_name(self) -> str: ...
    @strategy_name.setter
    def strategy_name(self, value: Union[str, bytes]) -> None: ...
    broker_type: int
    @property
    def account_key(self) -> str: ...
    @account_key.setter
    def account_key(self, value: Union[str, bytes]) -> None: ...
    @property
    def remark(self) -> str: ...
    @remark.setter
    def remark(self, value: Union[str, bytes]) -> None: ...

class OrderStockImmediateReq:
    """The request of orderStockImmediateWithSeq."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strStockCode(self) -> str: ...
    @m_strStockCode.setter
    def m_strStockCode(self, value: Union[str, bytes]) -> None: ...
    m_nOrderType: int
    m_nOrderVolume: int
    m_nPriceType: int
    m_dPrice: float
    @property
    def m_strStrategyName(self) -> str: ...
    @m_strStrategyName.setter
    def m_strStrategyName(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strOrderRemark(self) -> str: ...
    @m_strOrderRemark.setter
    def m_strOrderRemark(self, value: Union[str, bytes]) -> None: ...
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    @property
    def stock_code(self) -> str: ...
    @stock_code.setter
    def stock_code(self, value: Union[str, bytes]) -> None: ...
    order_type: int
    order_volume: int
    price_type: int
    price: float
    @property
    def strategy_name(self) -> str: ...
    @strategy_name.setter
    def strategy_name(self, value: Union[str, bytes]) -> None: ...
    @property
    def order_remark(self) -> str: ...
    @order_remark.setter
    def order_remark(self, value: Union[str, bytes]) -> None: ...

class CancelOrderStockImmediateReq:
    """The request of cancelOrderStockImmediateWithSeq."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    m_nOrderID: int
    m_nMarket: int
    @property
    def m_strOrderSysID(self) -> str: ...
    @m_strOrderSysID.setter
    def m_strOrderSysID(self, value: Union[str, bytes]) -> None: ...
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    order_id: int
    market: int
    @property
    def order_sys_id(self) -> str: ...
    @order_sys_id.setter
    def order_sys_id(self, value: Union[str, bytes]) -> None: ...

class QueryOrdersReq:
    """The request of queryOrdersWithSeq."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    m_nStartDate: int
    m_nEndDate: int
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    start_date: int
    end_date: int

class QueryTradesReq:
    """The request of queryTradesWithSeq."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    m_nStartDate: int
    m_nEndDate: int
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    start_date: int
    end_date: int

class QueryPositionsReq:
    """The request of queryPositionsWithSeq."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    m_nStartDate: int
    m_nEndDate: int
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    start_date: int
    end_date: int

class QzOrderA:
    """The reply to queryOrdersWithSeq: the callback of bindOnQueryOrdersCallback receives (seq,
    [QzOrderA, ...])."""
    def __init__(self) -> None: ...
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strBrokerID(self) -> str: ...
    @m_strBrokerID.setter
    def m_strBrokerID(self, value: Union[str, bytes]) -> None: ...
    m_nBrokerType: int
    m_nPlatformID: int
    m_nAccountType: int
    m_nVolumeTotal: int
    m_nVolumeTotalOriginal: int
    m_nTradedVolume: int
    m_nCancelVolume: int
    m_nErrorID: int
    m_nOrderTime: int
    m_eOffsetFlag: int
    m_eOrderStatus: int
    m_eEntrustType: int
    m_nHedgeFlag: int
    m_nOrderPriceType: int
    m_nDirection: int
    m_nOrderRef: int
    @property
    def m_strExchangeID(self) -> str: ...
    @m_strExchangeID.setter
    def m_strExchangeID(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strInstrumentID(self) -> str: ...
    @m_strInstrumentID.setter
    def m_strInstrumentID(self, value: Union[str, bytes]) -> None: ...
    m_dLimitPrice: float
    @property
    def m_strOrderSysID(self) -> str: ...
    @m_strOrderSysID.setter
    def m_strOrderSysID(self, value: Union[str, bytes]) -> None: ...
    m_dCancelAmount: float
    m_dFrozenMargin: float
    m_dFrozenCommission: float
    m_dAveragePrice: float
    m_dTradeAmount: float
    @property
    def m_strErrorMsg(self) -> str: ...
    @m_strErrorMsg.setter
    def m_strErrorMsg(self, value: Union[str, bytes]) -> None: ...
    m_nTaskId: int
    m_nGroupID: int
    @property
    def m_strRemark(self) -> str: ...
    @m_strRemark.setter
    def m_strRemark(self, value: Union[str, bytes]) -> None: ...
    m_nSecuAccount: int
    m_dRefRate: float
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    @property
    def broker_id(self) -> str: ...
    @broker_id.setter
    def broker_id(self, value: Union[str, bytes]) -> None: ...
    broker_type: int
    platform_id: int
    account_type: int
    volume_total: int
    volume_total_original: int
    traded_volume: int
    cancel_volume: int
    error_id: int
    order_time: int
    offset_flag: int
    order_status: int
    entrust_type: int
    hedge_flag: int
    order_price_type: int
    direction: int
    order_ref: int
    @property
    def exchange_id(self) -> str: ...
    @exchange_id.setter
    def exchange_id(self, value: Union[str, bytes]) -> None: ...
    @property
    def instrument_id(self) -> str: ...
    @instrument_id.setter
    def instrument_id(self, value: Union[str, bytes]) -> None: ...
    limit_price: float
    @property
    def order_sys_id(self) -> str: ...
    @order_sys_id.setter
    def order_sys_id(self, value: Union[str, bytes]) -> None: ...
    cancel_amount: float
    frozen_margin: float
    frozen_commission: float
    average_price: float
    trade_amount: float
    @property
    def error_msg(self) -> str: ...
    @error_msg.setter
    def error_msg(self, value: Union[str, bytes]) -> None: ...
    task_id: int
    group_id: int
    @property
    def remark(self) -> str: ...
    @remark.setter
    def remark(self, value: Union[str, bytes]) -> None: ...
    secu_account: int
    ref_rate: float

class QzTradeA:
    """The reply to queryTradesWithSeq: the callback of bindOnQueryTradesCallback receives (seq,
    [QzTradeA, ...])."""
    def __init__(self) -> None: ...
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strBrokerID(self) -> str: ...
    @m_strBrokerID.setter
    def m_strBrokerID(self, value: Union[str, bytes]) -> None: ...
    m_nBrokerType: int
    m_nPlatformID: int
    m_nAccountType: int
    m_nVolume: int
    m_nTradeTime: int
    m_eOffsetFlag: int
    m_eEntrustType: int
    m_nHedgeFlag: int
    m_nDirection: int
    @property
    def m_strExchangeID(self) -> str: ...
    @m_strExchangeID.setter
    def m_strExchangeID(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strInstrumentID(self) -> str: ...
    @m_strInstrumentID.setter
    def m_strInstrumentID(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strTradeID(self) -> str: ...
    @m_strTradeID.setter
    def m_strTradeID(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strOrderSysID(self) -> str: ...
    @m_strOrderSysID.setter
    def m_strOrderSysID(self, value: Union[str, bytes]) -> None: ...
    m_dAveragePrice: float
    m_dComssion: float
    m_dAmount: float
    m_nTaskId: int
    m_nGroupID: int
    @property
    def m_strRemark(self) -> str: ...
    @m_strRemark.setter
    def m_strRemark(self, value: Union[str, bytes]) -> None: ...
    m_nSecuAccount: int
    m_dRefRate: float
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    @property
    def broker_id(self) -> str: ...
    @broker_id.setter
    def broker_id(self, value: Union[str, bytes]) -> None: ...
    broker_type: int
    platform_id: int
    account_type: int
    volume: int
    trade_time: int
    offset_flag: int
    entrust_type: int
    hedge_flag: int
    direction: int
    @property
    def exchange_id(self) -> str: ...
    @exchange_id.setter
    def exchange_id(self, value: Union[str, bytes]) -> None: ...
    @property
    def instrument_id(self) -> str: ...
    @instrument_id.setter
    def instrument_id(self, value: Union[str, bytes]) -> None: ...
    @property
    def trade_id(self) -> str: ...
    @trade_id.setter
    def trade_id(self, value: Union[str, bytes]) -> None: ...
    @property
    def order_sys_id(self) -> str: ...
    @order_sys_id.setter
    def order_sys_id(self, value: Union[str, bytes]) -> None: ...
    average_price: float
    comssion: float
    amount: float
    task_id: int
    group_id: int
    @property
    def remark(self) -> str: ...
    @remark.setter
    def remark(self, value: Union[str, bytes]) -> None: ...
    secu_account: int
    ref_rate: float

class QzPositionA:
    """The reply to queryPositionsWithSeq: the callback of bindOnQueryPositionsCallback receives
    (seq, [QzPositionA, ...])."""
    def __init__(self) -> None: ...
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strBrokerID(self) -> str: ...
    @m_strBrokerID.setter
    def m_strBrokerID(self, value: Union[str, bytes]) -> None: ...
    m_nBrokerType: int
    m_nPlatformID: int
    m_nAccountType: int
    @property
    def m_strExchangeID(self) -> str: ...
    @m_strExchangeID.setter
    def m_strExchangeID(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strInstrumentID(self) -> str: ...
    @m_strInstrumentID.setter
    def m_strInstrumentID(self, value: Union[str, bytes]) -> None: ...
    m_nVolume: int
    m_dSettlementPrice: float
    m_dMarketValue: float
    m_dFloatProfit: float
    m_dProfitRate: float
    m_nFrozenVolume: int
    m_nCanUseVolume: int
    m_nOnRoadVolume: int
    m_nYesterdayVolume: int
    m_dOpenPrice: float
    m_nHedgeFlag: int
    m_nDirection: int
    m_nDate: int
    m_dMargin: float
    m_dOpenCost: float
    m_dPositionCost: float
    m_dPositionProfit: float
    m_nSecuAccount: int
    m_dRefRate: float
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    @property
    def broker_id(self) -> str: ...
    @broker_id.setter
    def broker_id(self, value: Union[str, bytes]) -> None: ...
    broker_type: int
    platform_id: int
    account_type: int
    @property
    def exchange_id(self) -> str: ...
    @exchange_id.setter
    def exchange_id(self, value: Union[str, bytes]) -> None: ...
    @property
    def instrument_id(self) -> str: ...
    @instrument_id.setter
    def instrument_id(self, value: Union[str, bytes]) -> None: ...
    volume: int
    settlement_price: float
    market_value: float
    float_profit: float
    profit_rate: float
    frozen_volume: int
    can_use_volume: int
    on_road_volume: int
    yesterday_volume: int
    open_price: float
    hedge_flag: int
    direction: int
    date: int
    margin: float
    open_cost: float
    position_cost: float
    position_profit: float
    secu_account: int
    ref_rate: float
    covered_volume: int
    real_hold_margin: float
    enable_exercise_volume: int
    side_flag: int

class QueryProductNetValueReq:
    """The request of queryProductNetValuesWithSeq. A new one holds product_id -1 and period
    86400, every other field 0."""
    def __init__(self) -> None: ...
    m_nProductId: int
    m_nPeriod: int
    m_nTradeDate: int
    product_id: int
    period: int
    trade_date: int

class QZProductNetValue:
    """The reply to queryProductNetValuesWithSeq: the callback of
    bindOnQueryProductNetValuesCallback receives (seq, [QZProductNetValue, ...]). Pushed by the
    terminal: the callback of bindOnProductNetValueCallback receives each one alone. A new one
    holds period 86400, every other field 0."""
    def __init__(self) -> None: ...
    m_nProductId: int
    m_nPeriod: int
    m_nUpdateTime: int
    m_dNetValue: float
    m_dAccumulateNetAssetValue: float
    m_nTradeDate: int
    m_dTotalNetValue: float
    product_id: int
    period: int
    update_time: int
    net_value: float
    accumulate_net_asset_value: float
    trade_date: int
    total_net_value: float
    total_other: float
    balance: float
    option_balance: float
    hgt_balance: float
    sgt_balance: float

class QueryIPOLuckyInfoReq:
    """The request of queryIPOLuckyInfoWithSeq."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    m_nStartDate: int
    m_nEndDate: int
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    start_date: int
    end_date: int

class QZCIPOLuckyInfo:
    """The reply to queryIPOLuckyInfoWithSeq: the callback of bindOnQueryIPOLuckyInfoCallback
    receives (seq, [QZCIPOLuckyInfo, ...])."""
    def __init__(self) -> None: ...
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strBrokerID(self) -> str: ...
    @m_strBrokerID.setter
    def m_strBrokerID(self, value: Union[str, bytes]) -> None: ...
    m_nBrokerType: int
    m_nPlatformID: int
    m_nAccountType: int
    @property
    def m_strExchangeID(self) -> str: ...
    @m_strExchangeID.setter
    def m_strExchangeID(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strInstrumentID(self) -> str: ...
    @m_strInstrumentID.setter
    def m_strInstrumentID(self, value: Union[str, bytes]) -> None: ...
    m_nLuckyVolume: int
    m_dLuckyAmount: float
    m_dLuckyPrice: float
    m_nCancelVolume: int
    @property
    def m_strLuckyNo(self) -> str: ...
    @m_strLuckyNo.setter
    def m_strLuckyNo(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strPurchaseDate(self) -> str: ...
    @m_strPurchaseDate.setter
    def m_strPurchaseDate(self, value: Union[str, bytes]) -> None: ...
    m_nBizDate: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    @property
    def broker_id(self) -> str: ...
    @broker_id.setter
    def broker_id(self, value: Union[str, bytes]) -> None: ...
    broker_type: int
    platform_id: int
    account_type: int
    @property
    def exchange_id(self) -> str: ...
    @exchange_id.setter
    def exchange_id(self, value: Union[str, bytes]) -> None: ...
    @property
    def instrument_id(self) -> str: ...
    @instrument_id.setter
    def instrument_id(self, value: Union[str, bytes]) -> None: ...
    lucky_volume: int
    lucky_amount: float
    lucky_price: float
    cancel_volume: int
    @property
    def lucky_no(self) -> str: ...
    @lucky_no.setter
    def lucky_no(self, value: Union[str, bytes]) -> None: ...
    @property
    def purchase_date(self) -> str: ...
    @purchase_date.setter
    def purchase_date(self, value: Union[str, bytes]) -> None: ...
    biz_date: int

class QueryNewPurchaseLimitReq:
    """The request of queryNewPurchaseLimitWithSeq."""
    def __init__(self) -> None: ...
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    m_nAccountType: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    account_type: int

class NewPurchaseLimitInfo:
    """The reply to queryNewPurchaseLimitWithSeq: the callback of
    bindOnQueryNewPurchaseLimitCallback receives (seq, [NewPurchaseLimitInfo, ...])."""
    def __init__(self) -> None: ...
    @property
    def m_strNewPurchaseLimitKey(self) -> str: ...
    @m_strNewPurchaseLimitKey.setter
    def m_strNewPurchaseLimitKey(self, value: Union[str, bytes]) -> None: ...
    m_nNewPurchaseLimitValue: int
    @property
    def new_purchase_limit_key(self) -> str: ...
    @new_purchase_limit_key.setter
    def new_purchase_limit_key(self, value: Union[str, bytes]) -> None: ...
    new_purchase_limit_value: int

class QueryIPODataReq:
    """The request of queryIPODataWithSeq."""
    def __init__(self) -> None: ...
    @property
    def m_strIPOType(self) -> str: ...
    @m_strIPOType.setter
    def m_strIPOType(self, value: Union[str, bytes]) -> None: ...
    @property
    def ipo_type(self) -> str: ...
    @ipo_type.setter
    def ipo_type(self, value: Union[str, bytes]) -> None: ...

class IPOData:
    """The reply to queryIPODataWithSeq: the callback of bindOnQueryIPODataCallback receives
    (seq, [IPOData, ...])."""
    def __init__(self) -> None: ...
    @property
    def m_strIPOCode(self) -> str: ...
    @m_strIPOCode.setter
    def m_strIPOCode(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strIPOName(self) -> str: ...
    @m_strIPOName.setter
    def m_strIPOName(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strIPOType(self) -> str: ...
    @m_strIPOType.setter
    def m_strIPOType(self, value: Union[str, bytes]) -> None: ...
    m_nMaxPurchaseNum: int
    m_nMinPurchaseNum: int
    @property
    def m_strPurchaseDate(self) -> str: ...
    @m_strPurchaseDate.setter
    def m_strPurchaseDate(self, value: Union[str, bytes]) -> None: ...
    m_dIssuePrice: float
    @property
    def ipo_code(self) -> str: ...
    @ipo_code.setter
    def ipo_code(self, value: Union[str, bytes]) -> None: ...
    @property
    def ipo_name(self) -> str: ...
    @ipo_name.setter
    def ipo_name(self, value: Union[str, bytes]) -> None: ...
    @property
    def ipo_type(self) -> str: ...
    @ipo_type.setter
    def ipo_type(self, value: Union[str, bytes]) -> None: ...
    max_purchase_num: int
    min_purchase_num: int
    @property
    def purchase_date(self) -> str: ...
    @purchase_date.setter
    def purchase_date(self, value: Union[str, bytes]) -> None: ...
    issue_price: float

class QueryAppointmentInfoReq:
    """The request of queryAppointmentInfoWithSeq."""
    def __init__(self) -> None: ...
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    m_nAccountType: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    account_type: int

class AppointmentInfo:
    """The reply to queryAppointmentInfoWithSeq: the callback of
    bindOnQueryAppointmentInfoRespCallback receives (seq, [AppointmentInfo, ...])."""
    def __init__(self) -> None: ...
    m_bSuccess: bool
    @property
    def m_strError(self) -> str: ...
    @m_strError.setter
    def m_strError(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strFundAccount(self) -> str: ...
    @m_strFundAccount.setter
    def m_strFundAccount(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strCompactId(self) -> str: ...
    @m_strCompactId.setter
    def m_strCompactId(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strOrigCompactId(self) -> str: ...
    @m_strOrigCompactId.setter
    def m_strOrigCompactId(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strExchangeType(self) -> str: ...
    @m_strExchangeType.setter
    def m_strExchangeType(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strStockCode(self) -> str: ...
    @m_strStockCode.setter
    def m_strStockCode(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strStockName(self) -> str: ...
    @m_strStockName.setter
    def m_strStockName(self, value: Union[str, bytes]) -> None: ...
    m_nContractEndDate: int
    m_dFeeRatio: float
    m_nCompactTerm: int
    m_nCompactAmount: int
    m_nCompactRepayDate: int
    @property
    def m_strCompactStatus(self) -> str: ...
    @m_strCompactStatus.setter
    def m_strCompactStatus(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strPositionStr(self) -> str: ...
    @m_strPositionStr.setter
    def m_strPositionStr(self, value: Union[str, bytes]) -> None: ...
    success: bool
    @property
    def error(self) -> str: ...
    @error.setter
    def error(self, value: Union[str, bytes]) -> None: ...
    @property
    def fund_account(self) -> str: ...
    @fund_account.setter
    def fund_account(self, value: Union[str, bytes]) -> None: ...
    @property
    def compact_id(self) -> str: ...
    @compact_id.setter
    def compact_id(self, value: Union[str, bytes]) -> None: ...
    @property
    def orig_compact_id(self) -> str: ...
    @orig_compact_id.setter
    def orig_compact_id(self, value: Union[str, bytes]) -> None: ...
    @property
    def exchange_type(self) -> str: ...
    @exchange_type.setter
    def exchange_type(self, value: Union[str, bytes]) -> None: ...
    @property
    def stock_code(self) -> str: ...
    @stock_code.setter
    def stock_code(self, value: Union[str, bytes]) -> None: ...
    @property
    def stock_name(self) -> str: ...
    @stock_name.setter
    def stock_name(self, value: Union[str, bytes]) -> None: ...
    contract_end_date: int
    fee_ratio: float
    compact_term: int
    compact_amount: int
    compact_repay_date: int
    @property
    def compact_status(self) -> str: ...
    @compact_status.setter
    def compact_status(self, value: Union[str, bytes]) -> None: ...
    @property
    def position_str(self) -> str: ...
    @position_str.setter
    def position_str(self, value: Union[str, bytes]) -> None: ...

class SmtAppointmentReq:
    """The request of smtAppointmentWithSeq."""
    def __init__(self) -> None: ...
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strStockCode(self) -> str: ...
    @m_strStockCode.setter
    def m_strStockCode(self, value: Union[str, bytes]) -> None: ...
    m_nAptDays: int
    m_nVolume: int
    m_dFareRatio: float
    m_dSubRareRatio: float
    m_dFineRatio: float
    @property
    def m_strBeginDate(self) -> str: ...
    @m_strBeginDate.setter
    def m_strBeginDate(self, value: Union[str, bytes]) -> None: ...
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    @property
    def stock_code(self) -> str: ...
    @stock_code.setter
    def stock_code(self, value: Union[str, bytes]) -> None: ...
    apt_days: int
    volume: int
    fare_ratio: float
    sub_rare_ratio: float
    fine_ratio: float
    @property
    def begin_date(self) -> str: ...
    @begin_date.setter
    def begin_date(self, value: Union[str, bytes]) -> None: ...

class SmtAppointmentResp:
    """The reply to smtAppointmentWithSeq: the callback of bindOnSmtAppointmentRespCallback
    receives (seq, SmtAppointmentResp). order_id -1: made while not connected (or stopped) and
    never sent (account_id comes from the request). error_id -1 and every other field 0: an
    error reply or a time-out."""
    def __init__(self) -> None: ...
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    m_nOrderID: int
    m_nErrorID: int
    @property
    def m_strErrorMsg(self) -> str: ...
    @m_strErrorMsg.setter
    def m_strErrorMsg(self, value: Union[str, bytes]) -> None: ...
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    order_id: int
    error_id: int
    @property
    def error_msg(self) -> str: ...
    @error_msg.setter
    def error_msg(self, value: Union[str, bytes]) -> None: ...

class QuerySMTSecuInfoReq:
    """The request of querySMTSecuInfoWithSeq."""
    def __init__(self) -> None: ...
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    m_nAccountType: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    account_type: int

class SMTSecuInfo:
    """The reply to querySMTSecuInfoWithSeq: the callback of bindOnQuerySMTSecuInfoRespCallback
    receives (seq, [SMTSecuInfo, ...])."""
    def __init__(self) -> None: ...
    m_bSuccess: bool
    @property
    def m_strError(self) -> str: ...
    @m_strError.setter
    def m_strError(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strCreditType(self) -> str: ...
    @m_strCreditType.setter
    def m_strCreditType(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strTradeType(self) -> str: ...
    @m_strTradeType.setter
    def m_strTradeType(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strExchangeType(self) -> str: ...
    @m_strExchangeType.setter
    def m_strExchangeType(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strStockCode(self) -> str: ...
    @m_strStockCode.setter
    def m_strStockCode(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strStockName(self) -> str: ...
    @m_strStockName.setter
    def m_strStockName(self, value: Union[str, bytes]) -> None: ...
    m_nCompactTerm: int
    m_nMaxTerm: int
    m_nLendAmount: int
    @property
    def m_strRemark(self) -> str: ...
    @m_strRemark.setter
    def m_strRemark(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strFareWay(self) -> str: ...
    @m_strFareWay.setter
    def m_strFareWay(self, value: Union[str, bytes]) -> None: ...
    m_dFareRateNew: float
    success: bool
    @property
    def error(self) -> str: ...
    @error.setter
    def error(self, value: Union[str, bytes]) -> None: ...
    @property
    def credit_type(self) -> str: ...
    @credit_type.setter
    def credit_type(self, value: Union[str, bytes]) -> None: ...
    @property
    def trade_type(self) -> str: ...
    @trade_type.setter
    def trade_type(self, value: Union[str, bytes]) -> None: ...
    @property
    def exchange_type(self) -> str: ...
    @exchange_type.setter
    def exchange_type(self, value: Union[str, bytes]) -> None: ...
    @property
    def stock_code(self) -> str: ...
    @stock_code.setter
    def stock_code(self, value: Union[str, bytes]) -> None: ...
    @property
    def stock_name(self) -> str: ...
    @stock_name.setter
    def stock_name(self, value: Union[str, bytes]) -> None: ...
    compact_term: int
    max_term: int
    lend_amount: int
    @property
    def remark(self) -> str: ...
    @remark.setter
    def remark(self, value: Union[str, bytes]) -> None: ...
    @property
    def fare_way(self) -> str: ...
    @fare_way.setter
    def fare_way(self, value: Union[str, bytes]) -> None: ...
    fare_rate_new: float

class QuerySMTSecuRateReq:
    """The request of querySMTSecuRateWithSeq."""
    def __init__(self) -> None: ...
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    m_nAccountType: int
    @property
    def m_strStockCode(self) -> str: ...
    @m_strStockCode.setter
    def m_strStockCode(self, value: Union[str, bytes]) -> None: ...
    m_nMaxTerm: int
    @property
    def m_strFareWay(self) -> str: ...
    @m_strFareWay.setter
    def m_strFareWay(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strCreditType(self) -> str: ...
    @m_strCreditType.setter
    def m_strCreditType(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strTradeType(self) -> str: ...
    @m_strTradeType.setter
    def m_strTradeType(self, value: Union[str, bytes]) -> None: ...
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    account_type: int
    @property
    def stock_code(self) -> str: ...
    @stock_code.setter
    def stock_code(self, value: Union[str, bytes]) -> None: ...
    max_term: int
    @property
    def fare_way(self) -> str: ...
    @fare_way.setter
    def fare_way(self, value: Union[str, bytes]) -> None: ...
    @property
    def credit_type(self) -> str: ...
    @credit_type.setter
    def credit_type(self, value: Union[str, bytes]) -> None: ...
    @property
    def trade_type(self) -> str: ...
    @trade_type.setter
    def trade_type(self, value: Union[str, bytes]) -> None: ...

class SMTSecuRate:
    """The reply to querySMTSecuRateWithSeq: the callback of bindOnQuerySMTSecuRateRespCallback
    receives (seq, [SMTSecuRate, ...])."""
    def __init__(self) -> None: ...
    m_bSuccess: bool
    @property
    def m_strError(self) -> str: ...
    @m_strError.setter
    def m_strError(self, value: Union[str, bytes]) -> None: ...
    m_dFareRatio: float
    m_dSubRareRatio: float
    m_dFineRatio: float
    success: bool
    @property
    def error(self) -> str: ...
    @error.setter
    def error(self, value: Union[str, bytes]) -> None: ...
    fare_ratio: float
    sub_rare_ratio: float
    fine_ratio: float

class BatchSMTSecuRate:
    """The reply to queryBatchSMTSecuRateWithSeq: the callback of
    bindOnQueryBatchSMTSecuRateRespCallback receives (seq, [BatchSMTSecuRate, ...])."""
    def __init__(self) -> None: ...
    m_bAllSuccess: bool
    @property
    def m_strError(self) -> str: ...
    @m_strError.setter
    def m_strError(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strCreditType(self) -> str: ...
    @m_strCreditType.setter
    def m_strCreditType(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strTradeType(self) -> str: ...
    @m_strTradeType.setter
    def m_strTradeType(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strExchangeType(self) -> str: ...
    @m_strExchangeType.setter
    def m_strExchangeType(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strStockCode(self) -> str: ...
    @m_strStockCode.setter
    def m_strStockCode(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strStockName(self) -> str: ...
    @m_strStockName.setter
    def m_strStockName(self, value: Union[str, bytes]) -> None: ...
    m_nCompactTerm: int
    m_nMaxTerm: int
    m_nLendAmount: int
    @property
    def m_strRemark(self) -> str: ...
    @m_strRemark.setter
    def m_strRemark(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strFareWay(self) -> str: ...
    @m_strFareWay.setter
    def m_strFareWay(self, value: Union[str, bytes]) -> None: ...
    m_dFareRateNew: float
    m_dFareRatio: float
    m_dSubRareRatio: float
    m_dFineRatio: float

class TransferParam:
    """The request of transferWithSeq."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    m_nOrderType: int
    m_dPrice: float
    @property
    def m_strStockCode(self) -> str: ...
    @m_strStockCode.setter
    def m_strStockCode(self, value: Union[str, bytes]) -> None: ...
    m_nOrderVolume: int
    m_nCreditTransferType: int

class TransferResp:
    """The reply to transferWithSeq: the callback of bindOnTransferRespCallback receives (seq,
    TransferResp). Every field 0 (m_bSuccess False) on an error reply or a time-out; the same
    with m_strAccountID from the request while not connected."""
    def __init__(self) -> None: ...
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    m_bSuccess: bool
    @property
    def m_strMsg(self) -> str: ...
    @m_strMsg.setter
    def m_strMsg(self, value: Union[str, bytes]) -> None: ...

class QueryComFundReq:
    """The request of queryComFundWithSeq."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...

class ComFund:
    """The reply to queryComFundWithSeq: the callback of bindOnQueryComFundRespCallback receives
    (seq, [ComFund, ...])."""
    def __init__(self) -> None: ...
    m_bSuccess: bool
    @property
    def m_strMsg(self) -> str: ...
    @m_strMsg.setter
    def m_strMsg(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strMoneyType(self) -> str: ...
    @m_strMoneyType.setter
    def m_strMoneyType(self, value: Union[str, bytes]) -> None: ...
    m_dCurrentBalance: float
    m_dEnableBalance: float
    m_dFetchBalance: float
    m_dInterest: float
    m_dAssetBalance: float
    m_dFetchCash: float
    m_dMarketValue: float
    m_dDebt: float

class QueryComPositionReq:
    """The request of queryComPositionWithSeq."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...

class ComPosition:
    """The reply to queryComPositionWithSeq: the callback of bindOnQueryComPositionRespCallback
    receives (seq, [ComPosition, ...])."""
    def __init__(self) -> None: ...
    m_bSuccess: bool
    @property
    def m_strMsg(self) -> str: ...
    @m_strMsg.setter
    def m_strMsg(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strHandFlag(self) -> str: ...
    @m_strHandFlag.setter
    def m_strHandFlag(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strExchangeType(self) -> str: ...
    @m_strExchangeType.setter
    def m_strExchangeType(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strStockCode(self) -> str: ...
    @m_strStockCode.setter
    def m_strStockCode(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strStockName(self) -> str: ...
    @m_strStockName.setter
    def m_strStockName(self, value: Union[str, bytes]) -> None: ...
    m_dTotalAmt: float
    m_dEnableAmount: float
    m_dLastPrice: float
    m_dCostPrice: float
    m_dIncome: float
    m_dIncomeRate: float
    m_dMarketValue: float
    m_dCostBalance: float
    m_nBsOnTheWayVol: int
    m_nPrEnableVol: int
    m_bIsutfInterface: bool

class QuerySmartAlgoTaskReq:
    """The request of querySmartAlgoTaskWithSeq."""
    def __init__(self) -> None: ...
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    m_nAccountType: int

class SmartAlgoTask:
    """The reply to querySmartAlgoTaskWithSeq: the callback of
    bindOnQuerySmartAlgoTaskRespCallback receives (seq, [SmartAlgoTask, ...]). A new one holds
    m_nTaskId -1, m_eStatus -1, m_nBusinessNum -1, m_nOrderNum -1, m_nStartTime -1, m_nEndTime
    -1 and m_nCancelTime -1, every other field 0."""
    def __init__(self) -> None: ...
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strStockCode(self) -> str: ...
    @m_strStockCode.setter
    def m_strStockCode(self, value: Union[str, bytes]) -> None: ...
    m_nTaskId: int
    m_eStatus: int
    @property
    def m_strMsg(self) -> str: ...
    @m_strMsg.setter
    def m_strMsg(self, value: Union[str, bytes]) -> None: ...
    m_nBusinessNum: int
    m_nOrderNum: int
    m_nStartTime: int
    m_nEndTime: int
    m_nCancelTime: int

class OperateSmartAlgoTaskReq:
    """The request of operateSmartAlgoTaskWithSeq. A new one holds m_nTaskId -1, every other
    field 0."""
    def __init__(self) -> None: ...
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    m_nAccountType: int
    m_nTaskId: int
    m_nOperateType: int

class OperateSmartAlgoTaskResp:
    """The reply to operateSmartAlgoTaskWithSeq: the callback of
    bindOnOperateSmartAlgoTaskRespCallback receives (seq, OperateSmartAlgoTaskResp). A new one
    holds m_nTaskId -1 and m_eOperator -1, every other field 0. m_nTaskId -1, m_eOperator -1 and
    every other field 0: made while not connected, an error reply or a time-out."""
    def __init__(self) -> None: ...
    m_bSuccess: bool
    m_nTaskId: int
    m_eOperator: int
    @property
    def m_strReason(self) -> str: ...
    @m_strReason.setter
    def m_strReason(self, value: Union[str, bytes]) -> None: ...
    @property
    def m_strError(self) -> str: ...
    @m_strError.setter
    def m_strError(self, value: Union[str, bytes]) -> None: ...

class SubSwitchReq:
    """The request of subSwitchWithSeq."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    @m_strAccountID.setter
    def m_strAccountID(self, value: Union[str, bytes]) -> None: ...
    m_bSub: bool
    account_type: int
    @property
    def account_id(self) -> str: ...
    @account_id.setter
    def account_id(self, value: Union[str, bytes]) -> None: ...
    operate: bool

class SubSwitchResp:
    """The reply to subSwitchWithSeq: the callback of bindOnSubSwitchRespCallback receives (seq,
    subscribe_result) alone, -1 while not connected, on an error reply or a time-out."""
    def __init__(self) -> None: ...
    m_nAccountType: int
    @property
    def m_strAccountID(self) -> str: ...
    m_nSubscribeResult: int
    account_type: int
    @property
    def account_id(self) -> str: ...
    subscribe_result: int

class VelqoAsyncClient:
    def __init__(self, directory: Union[str, bytes], queue_name: Union[str, bytes], session_id: int, /) -> None:
        """A client of the terminal that shares `directory`, on its queue `queue_name`, as session `session_id` (a number that tells this client's replies from others'). An empty `directory`, or a `queue_name` that would leave it, raises ValueError. In a forked child every method of its parent's client but stop raises RuntimeError ("... was made in another process, of which this one is a fork: make a client with its own session in this process")."""
    def init(self) -> None:
        """Opens the terminal's queue and creates this client's own; before start, or after it while the client has none. On a stopped client whose own queue is whole and of the terminal's size it keeps that queue, and with it the connection; otherwise it makes the queue anew, the connection ends, and requests still waiting for an answer hear their neutral values. When its own cannot be made (another client of the session, or a terminal, still holds the file; an unusable directory), a [WARN] line on standard output names the file and why, and connect returns -1."""
    def start(self) -> None:
        """Starts the client's reader and callback threads. After a stop that left one inside a callback, waits up to 0.5 s for that callback to return, else raises RuntimeError. When a thread cannot be made, raises RuntimeError and the client stays stopped."""
    def stop(self) -> None:
        """Stops the client's threads; start may follow again. Ends every request waiting for room in the terminal's queue, and returns within 0.5 s: a thread inside a callback that has not returned by then ends once it does. Until the next start a request writes nothing; its neutral reply, as while not connected, comes once start runs the client again. The connection stays. In a forked child, on its parent's client, it does nothing."""
    def connect(self) -> int:
        """Announces the session to the terminal: 0 once it answers through this client's own queue, -1 after 3 s without an answer. Connected, 0 at once while the terminal still runs; a terminal found gone is asked afresh. On a client not started, or without a queue of its own, it asks nothing until the client has both; -1 after the 3 s then comes with a [WARN] line on standard output saying what to do. A terminal missing, gone or started anew is attached to afresh, also one that starts during the wait: call it in a loop to come back after the terminal restarts. Inside onDisconnected on the reader thread, which hears the answer, it returns -1 at once, with a [WARN] line once per call of onDisconnected: connect from another thread and return from onDisconnected. A connect on another thread hears no answer while the reader thread is inside onDisconnected: when that was so for the whole wait (onDisconnected waited for it), -1 after the 3 s comes with a [WARN] line saying so. Ctrl-C ends a wait on the main thread with KeyboardInterrupt."""
    def nextSeq(self) -> int:
        """The next sequence number for a request."""
    def setTimeout(self, milliseconds: int, /) -> None:
        """Sets the request time-out in `milliseconds`: a request unanswered by then hears a neutral value. 0 and below are ignored: no time-out until one is set, and one set cannot be switched off again."""
    def cancelCommandWithSeq(self, seq: int, request: Optional[ModelCancelCmdReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def cancelOrderStockImmediateWithSeq(self, seq: int, request: Optional[CancelOrderStockImmediateReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def cancelOrderStockWithSeq(self, seq: int, request: Optional[CancelOrderStockReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def createCommandWithSeq(self, seq: int, request: Optional[ModelCreateCmdReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def orderStockImmediateWithSeq(self, seq: int, request: Optional[OrderStockImmediateReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def orderStockWithSeq(self, seq: int, request: Optional[OrderStockReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def queryAccountInfosWithSeq(self, seq: int, request: Optional[QueryAccountInfosReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def queryAccountStatusWithSeq(self, seq: int, request: Optional[QueryAccountStatusReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def queryCreditAssureWithSeq(self, seq: int, request: Optional[QueryCreditAssureReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def queryCreditDetailWithSeq(self, seq: int, request: Optional[QueryCreditDetailReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def queryCreditSloCodeWithSeq(self, seq: int, request: Optional[QueryCreditSloCodeReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def queryCreditSubjectsWithSeq(self, seq: int, request: Optional[QueryCreditSubjectsReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def queryCommandWithSeq(self, seq: int, request: Optional[ModelQueryCmdReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def queryIPOLuckyInfoWithSeq(self, seq: int, request: Optional[QueryIPOLuckyInfoReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def queryOrdersWithSeq(self, seq: int, request: Optional[QueryOrdersReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def queryPositionsWithSeq(self, seq: int, request: Optional[QueryPositionsReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def queryProductNetValuesWithSeq(self, seq: int, request: Optional[QueryProductNetValueReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def queryStkCompactsWithSeq(self, seq: int, request: Optional[QueryStkCompactsReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def queryStockAssetWithSeq(self, seq: int, request: Optional[QueryStockAssetReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def queryStockOrdersWithSeq(self, seq: int, request: Optional[QueryStockOrdersReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def queryStockPositionsWithSeq(self, seq: int, request: Optional[QueryStockPositionsReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def queryStockTradesWithSeq(self, seq: int, request: Optional[QueryStockTradesReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def queryTradesWithSeq(self, seq: int, request: Optional[QueryTradesReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def sendCancelCommandOrderReqWithSeq(self, seq: int, request: Optional[ModelCancelOrderWithCmdReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def sendCommandOrderReqWithSeq(self, seq: int, request: Optional[ModelOrderWithCmdReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def setCommandOrderParamWithSeq(self, seq: int, params: Sequence[Optional[ModelStrategyCmdStockParam]], /) -> int:
        """Sends the strategy command parameters `params` (a list of ModelStrategyCmdStockParam) under `seq`. Ctrl-C ends a main-thread wait for room in the terminal's queue with KeyboardInterrupt until the first parameter is sent."""
    def queryNewPurchaseLimitWithSeq(self, seq: int, request: Optional[QueryNewPurchaseLimitReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def queryIPODataWithSeq(self, seq: int, request: Optional[QueryIPODataReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def subscribeWithSeq(self, seq: int, request: Optional[SubscribeReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def unsubscribeWithSeq(self, seq: int, request: Optional[UnsubscribeReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def queryAppointmentInfoWithSeq(self, seq: int, request: Optional[QueryAppointmentInfoReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def smtAppointmentWithSeq(self, seq: int, request: Optional[SmtAppointmentReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def querySMTSecuInfoWithSeq(self, seq: int, request: Optional[QuerySMTSecuInfoReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def querySMTSecuRateWithSeq(self, seq: int, request: Optional[QuerySMTSecuRateReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def queryBatchSMTSecuRateWithSeq(self, seq: int, account_id: Union[str, bytes], stock_codes: Sequence[Union[str, bytes]], /) -> int:
        """Asks the rates of the codes `stock_codes` for the account `account_id` under `seq`. Ctrl-C ends a main-thread wait for room in the terminal's queue with KeyboardInterrupt until the request's first part is sent."""
    def transferWithSeq(self, seq: int, request: Optional[TransferParam], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def queryComFundWithSeq(self, seq: int, request: Optional[QueryComFundReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def queryComPositionWithSeq(self, seq: int, request: Optional[QueryComPositionReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def smartOrderStockWithSeq(self, seq: int, order_params: bytes, algo_params: bytes, /) -> int:
        """Sends a smart-algorithm order under `seq`: `order_params` and `algo_params` are each the bytes of one BSON document (e.g. bson.encode(a dict); a str passes its UTF-8 bytes), or empty: no algorithm parameters send an empty document, no order parameters send nothing and return 0. Other bytes raise RuntimeError. The order's reply reaches the callback of bindOnOrderStockRespCallback. Ctrl-C ends a main-thread wait for room in the terminal's queue with KeyboardInterrupt until the order's first part is sent."""
    def querySmartAlgoTaskWithSeq(self, seq: int, request: Optional[QuerySmartAlgoTaskReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def operateSmartAlgoTaskWithSeq(self, seq: int, request: Optional[OperateSmartAlgoTaskReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def subSwitchWithSeq(self, seq: int, request: Optional[SubSwitchReq], /) -> int:
        """Sends `request` (a record of its class) under the sequence number `seq` (from nextSeq()); the bound callback hears the reply, or a neutral value (zeros, -1 or []) on an error or time-out. Returns `seq`; None sends nothing and returns 0 (createCommandWithSeq: `seq`). While the terminal's queue is full it waits for room: Ctrl-C ends a wait on the main thread with KeyboardInterrupt, nothing sent; a terminal found gone meanwhile fails it as when not connected."""
    def bindOnDisconnectedCallback(self, callback: Optional[Callable[[], None]], /) -> None:
        """Binds `callback`, called with no values when the client finds the terminal gone while connected. It runs on the client's reader thread (or on the thread of an init or connect that finds the terminal gone first), not the callback thread: it may come before replies already received and still queued for their callbacks, and while one of them runs. While it runs on the reader thread no connect is answered: connect from another thread and return. None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnSubscribeRespCallback(self, callback: Optional[Callable[[int, int], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnUnsubscribeRespCallback(self, callback: Optional[Callable[[int, int], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnOrderStockRespCallback(self, callback: Optional[Callable[[int, OrderStockResp], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnCancelOrderStockRespCallback(self, callback: Optional[Callable[[int, CancelOrderStockResp], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnQueryAccountInfosCallback(self, callback: Optional[Callable[[int, List[QzAccountInfo]], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnQueryAccountStatusCallback(self, callback: Optional[Callable[[int, List[QzAccountStatus]], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnQueryStockAssetCallback(self, callback: Optional[Callable[[int, List[QzAsset]], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnQueryStockOrdersCallback(self, callback: Optional[Callable[[int, List[QzOrder]], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnQueryStockTradesCallback(self, callback: Optional[Callable[[int, List[QzTrade]], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnQueryStockPositionsCallback(self, callback: Optional[Callable[[int, List[QzPosition]], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnStockAssetCallback(self, callback: Optional[Callable[[QzAsset], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with each record of this kind the terminal pushes (no seq); None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnStockOrderCallback(self, callback: Optional[Callable[[QzOrder], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with each record of this kind the terminal pushes (no seq); None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnStockTradeCallback(self, callback: Optional[Callable[[QzTrade], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with each record of this kind the terminal pushes (no seq); None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnStockPositionCallback(self, callback: Optional[Callable[[QzPosition], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with each record of this kind the terminal pushes (no seq); None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnOrderErrorCallback(self, callback: Optional[Callable[[QzOrderError], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with each record of this kind the terminal pushes (no seq); None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnCancelErrorCallback(self, callback: Optional[Callable[[QzCancelError], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with each record of this kind the terminal pushes (no seq); None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnUpdateAccountStatusCallback(self, callback: Optional[Callable[[QzAccountStatus], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with each record of this kind the terminal pushes (no seq); None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnQueryCreditDetailRespCallback(self, callback: Optional[Callable[[int, List[QzCreditDetail]], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnQueryStkCompactsRespCallback(self, callback: Optional[Callable[[int, List[StkCompacts]], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnQueryCreditSubjectsRespCallback(self, callback: Optional[Callable[[int, List[CreditSubjects]], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnQueryCreditSloCodeRespCallback(self, callback: Optional[Callable[[int, List[CreditSloCode]], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnQueryCreditAssureRespCallback(self, callback: Optional[Callable[[int, List[CreditAssure]], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnSetCommandOrderParamRespCallback(self, callback: Optional[Callable[[int, ModelStrategyCmdStockParamResp], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnCreateCommandRespCallback(self, callback: Optional[Callable[[int, ModelCreateCmdResp], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnCancelCommandRespCallback(self, callback: Optional[Callable[[int, ModelCancelCmdResp], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnQueryCommandRespCallback(self, callback: Optional[Callable[[int, List[ModelStrategyCmd]], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnQueryOrdersCallback(self, callback: Optional[Callable[[int, List[QzOrderA]], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnQueryTradesCallback(self, callback: Optional[Callable[[int, List[QzTradeA]], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnQueryPositionsCallback(self, callback: Optional[Callable[[int, List[QzPositionA]], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnQueryProductNetValuesCallback(self, callback: Optional[Callable[[int, List[QZProductNetValue]], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnProductNetValueCallback(self, callback: Optional[Callable[[QZProductNetValue], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with each record of this kind the terminal pushes (no seq); None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnQueryIPOLuckyInfoCallback(self, callback: Optional[Callable[[int, List[QZCIPOLuckyInfo]], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnQueryNewPurchaseLimitCallback(self, callback: Optional[Callable[[int, List[NewPurchaseLimitInfo]], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnQueryIPODataCallback(self, callback: Optional[Callable[[int, List[IPOData]], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnQueryAppointmentInfoRespCallback(self, callback: Optional[Callable[[int, List[AppointmentInfo]], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnSmtAppointmentRespCallback(self, callback: Optional[Callable[[int, SmtAppointmentResp], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnQuerySMTSecuInfoRespCallback(self, callback: Optional[Callable[[int, List[SMTSecuInfo]], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnQuerySMTSecuRateRespCallback(self, callback: Optional[Callable[[int, List[SMTSecuRate]], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnQueryBatchSMTSecuRateRespCallback(self, callback: Optional[Callable[[int, List[BatchSMTSecuRate]], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnTransferRespCallback(self, callback: Optional[Callable[[int, TransferResp], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnQueryComFundRespCallback(self, callback: Optional[Callable[[int, List[ComFund]], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnQueryComPositionRespCallback(self, callback: Optional[Callable[[int, List[ComPosition]], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnQuerySmartAlgoTaskRespCallback(self, callback: Optional[Callable[[int, List[SmartAlgoTask]], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnOperateSmartAlgoTaskRespCallback(self, callback: Optional[Callable[[int, OperateSmartAlgoTaskResp], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
    def bindOnSubSwitchRespCallback(self, callback: Optional[Callable[[int, int], None]], /) -> None:
        """Binds `callback`, called on the client's callback thread with the seq of a request and its reply, or a neutral value; None unbinds. What it raises goes to sys.unraisablehook."""
