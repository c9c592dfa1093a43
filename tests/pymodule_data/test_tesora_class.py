import subprocess
import sys

import pytest

import Tesora

METHODS = [
    "__init__", "init", "shutdown", "load_config", "connect", "is_connected", "set_config_addr",
    "get_config_addr", "get_peer_addr", "get_industry", "get_stock_list_in_sector",
    "get_weight_in_index", "get_financial_data", "get_divid_factors", "get_main_contract",
    "get_full_tick", "subscribe_quote", "subscribe_whole_quote", "unsubscribe_quote",
    "get_all_subscribe_quote", "on_push_quote", "get_sector_list", "supply_history_data",
    "supply_history_data2", "stop_supply_history_data2", "supply_finance_data",
    "supply_finance_data_with_region", "add_sector", "get_trading_dates_by_market",
    "get_market_last_trade_date", "get_instrument_detail", "down_index_weight",
    "down_history_contracts", "down_all_sector_data", "get_etf_info", "down_cb_data",
    "get_cb_info", "get_market_data3", "get_bson_data", "get_stock_type", "get_app_dir",
    "get_data_dir", "get_server_tag", "get_holidays", "is_stock_type",
    "register_external_resp_callback", "get_ipo_info", "custom_data_control", "createView",
    "destoryView", "subscribeFormula", "subscribeFormulaSync", "bindViewFormula", "callFormula",
    "commonControl",
]


def public(namespace):
    return [name for name in vars(namespace) if name == "__init__" or not name.startswith("_")]


def test_module_registers_the_class_then_its_two_functions():
    assert public(Tesora) == ["Tesora", "rpc_init", "register_create_nparray"]
    assert public(Tesora.Tesora) == METHODS
    assert Tesora.Tesora.__module__ == "Tesora"
    assert Tesora.Tesora.__bases__ != () and not hasattr(Tesora.Tesora(), "__dict__")


def test_instances_take_no_attributes():
    with pytest.raises(AttributeError):
        Tesora.Tesora().anything = 1


def test_arguments_are_positional_only():
    client = Tesora.Tesora()
    with pytest.raises(TypeError):
        client.load_config(arg0="a", arg1="b")
    with pytest.raises(TypeError):
        Tesora.rpc_init(path="x")
    with pytest.raises(TypeError):
        Tesora.register_create_nparray(func=print)


@pytest.mark.parametrize("args", [(), (1, 2, 3, 4, 5, None), (1, 2, 3, 4, 5, b"\x05\0\0\0\0")])
def test_on_push_quote_cannot_be_called_from_python(args):
    with pytest.raises(TypeError):
        Tesora.Tesora().on_push_quote(*args)


def test_text_parameters_take_str_or_bytes_and_lists_take_sequences():
    client = Tesora.Tesora()
    # A call that gets past argument conversion reaches its body: a file that cannot be loaded,
    # and a client that is not connected.
    for text in ("x", b"x"):
        assert client.load_config(text, text) < 0
    with pytest.raises(RuntimeError, match='"ErrorID" : 200000'):
        client.get_full_tick(("a.SH", b"b.SZ"))
    with pytest.raises(TypeError):
        client.load_config(1, "x")
    with pytest.raises(TypeError):
        client.get_full_tick("a.SH")  # one text is not a list of texts
    with pytest.raises(TypeError):
        client.get_stock_list_in_sector("x", 2**31)  # beyond the 32-bit parameter


# Every method that keeps a callable, with its other arguments.
KEEPERS = [
    ("subscribe_quote", (b"", b"")), ("subscribe_whole_quote", ([],)),
    ("supply_history_data2", ([], "1d", "", "")), ("supply_finance_data", ([], [])),
    ("supply_finance_data_with_region", ([], [], "", "")),
    ("register_external_resp_callback", (1,)),
    ("subscribeFormula", ("f", b"\x05\x00\x00\x00\x00")),
]


@pytest.mark.parametrize("name, arguments", KEEPERS, ids=[n for n, _ in KEEPERS])
def test_callbacks_that_are_not_callable_are_refused_at_the_call(name, arguments):
    method = getattr(Tesora.Tesora(), name)
    for callback in (5, "text", b"", [print]):
        with pytest.raises(TypeError, match=rf"^{name}\(\): incompatible function arguments"):
            method(*arguments, callback)
    # None and callables get past the arguments: the unconnected client's error, or its answer.
    for callback in (None, lambda *arguments: None, CallableInstance()):
        try:
            method(*arguments, callback)
        except RuntimeError as error:
            assert '"ErrorID" : 200000' in str(error)


class CallableInstance:
    def __call__(self, *args):
        return args


class Maker:
    def make(self, *args):
        return args


@pytest.fixture
def register():
    yield Tesora.register_create_nparray
    Tesora.register_create_nparray(None)


@pytest.mark.parametrize("func", [lambda *args: args, CallableInstance, Maker().make,
                                  CallableInstance()],
                         ids=["lambda", "class", "bound method", "__call__ object"])
def test_register_accepts_any_callable(register, func):
    assert register(func) is True


@pytest.mark.parametrize("func", [None, 5, "text"])
def test_register_refuses_what_is_not_callable(register, func):
    assert register(func) is False


def test_registration_holds_one_reference_to_the_last_callable(register):
    def first(*args):
        return args

    def second(*args):
        return args

    base_first, base_second = sys.getrefcount(first), sys.getrefcount(second)
    assert register(first)
    assert register(first)
    assert sys.getrefcount(first) == base_first + 1
    assert register(second)
    assert (sys.getrefcount(first), sys.getrefcount(second)) == (base_first, base_second + 1)
    assert register(5) is False  # a refused registration empties the slot as well
    assert sys.getrefcount(second) == base_second


def test_process_ends_cleanly_with_a_callable_registered():
    code = "import Tesora; Tesora.register_create_nparray(lambda *a: a); t = Tesora.Tesora()"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60, check=False)
    assert result.returncode == 0, result.stderr


def test_import_registers_one_exit_hook():
    # The hook stops the module's threads calling into Python once the interpreter finalises.
    code = ("import atexit; before = atexit._ncallbacks(); import Tesora; "
            "print(atexit._ncallbacks() - before)")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            timeout=60, check=False)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "1"
