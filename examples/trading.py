"""A first trading script: attach to the terminal, place an order, hear the reply, query the
assets, stop.

    python3 examples/trading.py DIRECTORY QUEUE_NAME

DIRECTORY is the folder the terminal shares and QUEUE_NAME its queue's name; scripts/demo starts
a test terminal there that answers every request.
"""
import os
import queue
import sys

import trelvan

ACCOUNT = "8880001"
# The order's side and price type are the terminal's own codes, passed through unchanged: take
# them from the terminal's documentation. The test terminal accepts any.
ORDER_TYPE = 1
PRICE_TYPE = 1


def main(directory, queue_name):
    # The session number tells this script's replies from other scripts' on the same queues.
    client = trelvan.VelqoAsyncClient(directory, queue_name, os.getpid())
    client.init()
    client.start()
    assert client.connect() == 0, "no terminal answered within 3 s"
    client.setTimeout(5000)  # milliseconds; a request unanswered by then hears a neutral value

    # Callbacks run on the client's own thread: hand results to the script through a queue.
    replies = queue.Queue()
    client.bindOnOrderStockRespCallback(lambda seq, resp: replies.put(("order", seq, resp)))
    client.bindOnQueryStockAssetCallback(lambda seq, assets: replies.put(("assets", seq, assets)))

    order = trelvan.OrderStockReq()
    order.account_type = 2
    order.account_id = ACCOUNT
    order.stock_code = "600000.SH"
    order.order_type = ORDER_TYPE
    order.order_volume = 100
    order.price_type = PRICE_TYPE
    order.price = 10.45
    order.strategy_name = "demo"
    order.order_remark = "first order"
    seq = client.nextSeq()
    client.orderStockWithSeq(seq, order)
    kind, reply_seq, resp = replies.get(timeout=10)
    print(kind, reply_seq == seq, "order_id", resp.order_id, "error_id", resp.error_id,
          repr(resp.error_msg), resp.account_id, resp.order_remark)

    query = trelvan.QueryStockAssetReq()
    query.account_type = 2
    query.account_id = ACCOUNT
    seq = client.nextSeq()
    client.queryStockAssetWithSeq(seq, query)
    kind, reply_seq, assets = replies.get(timeout=10)
    for asset in assets:
        print(kind, reply_seq == seq, asset.account_id, "cash", asset.cash, "total",
              asset.total_asset)

    client.stop()
    print("done")


if __name__ == "__main__":
    main(*sys.argv[1:3])
