"""A first market-data script: bars as dicts and as numpy arrays, ticks, one subscription.

    python3 examples/market_data.py ENGINE_INI CLIENT_INI

ENGINE_INI is the engine's file (section [app]), CLIENT_INI holds the section [client] with the
service's address=host:port; scripts/demo writes both and starts a quote service to run against.
"""
import ctypes
import os
import queue
import sys
import time

import numpy as np

import Tesora

# Bar time texts ("stime", the "v2" time axis) follow the process's time zone; the market's own
# zone labels a daily bar with its trading day.
os.environ["TZ"] = "Asia/Shanghai"
time.tzset()

# The module makes numpy arrays through a callable it is given: shape, dtype (a list of (name,
# type) pairs, or one type text), a capsule that owns the packed buffer, and the item size. This
# one views the buffer and keeps the capsule.
get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]


class BufferView:
    def __init__(self, shape, dtype, capsule):
        self.capsule = capsule
        self.__array_interface__ = {"version": 3, "shape": tuple(shape), "typestr": dtype.str,
                                    "data": (get_pointer(capsule, None), False)}
        if dtype.hasobject:  # numpy views no bytes as references: it must read the fields here
            self.__array_interface__["descr"] = dtype.descr


# Every instrument of one query gets the same list object: its dtype is made once per query and
# kept while the same object comes again (keeping the list keeps its identity from being reused).
last = (None, None)


def create_nparray(shape, descr, capsule, item_size):
    global last
    last_descr, dtype = last
    if descr is not last_descr:
        dtype = np.dtype(descr)
        last = (descr, dtype)
    array = np.asarray(BufferView(shape, dtype, capsule))
    # Fields go on by a view: given to the interface they would be parsed again per array.
    return array if dtype.names is None or dtype.hasobject else array.view(dtype)


def main(engine_ini, client_ini):
    assert Tesora.rpc_init(engine_ini) == 0, "engine file unreadable"
    Tesora.register_create_nparray(create_nparray)
    client = Tesora.Tesora()
    client.init()
    assert client.load_config(client_ini, "client") == 0, "no [client] section"
    code, message = client.connect()
    assert code == 0, message
    print("connected to", client.get_peer_addr())

    codes = ["600000.SH", "000001.SZ"]
    # field_list, stock_list, period, start, end, count, adjust, fill, format, local, server, debug
    bars = client.get_market_data3(["close", "volume"], codes, "1d", "20240101", "", -1, "none",
                                   False, "", False, True, 0)
    for stock, columns in bars.items():
        closes = [round(close, 2) for close in columns["close"]]
        print(stock, "daily", list(zip(columns["stime"], closes, columns["volume"])))

    (instruments, times), arrays = client.get_market_data3(["close"], codes, "1m", "", "", -1,
                                                           "none", False, "v2", False, True, 0)
    print("v2", instruments, times[0], "..", times[-1], arrays["close"].shape)
    print("v2 close of", instruments[1], arrays["close"][1].tolist())

    ticks = client.get_market_data3(["time", "lastPrice", "volume"], codes[:1], "tick", "", "", 2,
                                    "none", False, "", False, True, 0)
    print("ticks", ticks["600000.SH"].dtype.names, ticks["600000.SH"].tolist())

    pushes = queue.Queue()

    # Runs on the client's push thread; what it raises goes to sys.unraisablehook (printed).
    def on_quotes(quotes):
        pushes.put(quotes)

    subscription = client.subscribe_whole_quote(codes[:1], on_quotes)
    print("subscription", subscription, "of", client.get_all_subscribe_quote())
    # The push thread needs the interpreter lock: wait in Python, not in a blocking call.
    for stock, tick in pushes.get(timeout=10).items():
        print("pushed", stock, tick["lastPrice"], tick["volume"])
    client.unsubscribe_quote(subscription)
    days = client.get_trading_dates_by_market("SH", "", "", -1)  # ms since 1970 UTC
    print("trading days", len(days), time.strftime("%Y%m%d", time.localtime(days[0] / 1000)))
    client.shutdown()
    print("done")


if __name__ == "__main__":
    main(*sys.argv[1:3])
