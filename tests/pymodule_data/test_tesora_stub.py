import ast
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import Tesora

STUB = Path(__file__).resolve().parents[2] / "pymodule_data" / "Tesora.pyi"
ALLOWLIST = STUB.with_name("stubtest_allowlist.txt")


def stub_functions(body):
    return {node.name: node for node in body if isinstance(node, ast.FunctionDef)}


def parameter_names(function):
    """Parameters after self, as pybind11 shows them: "name(self: T, code: str, /) -> int"."""
    signature = function.__doc__.splitlines()[0]
    inside = signature[signature.index("(") + 1:signature.rindex(") ->")]
    return [name for name in re.findall(r"(\w+): ", inside) if name != "self"]


def test_stub_matches_the_module():
    tree = ast.parse(STUB.read_text())
    classes = [node for node in tree.body if isinstance(node, ast.ClassDef)]
    assert [c.name for c in classes] == ["Tesora"]
    functions = stub_functions(tree.body)
    assert list(functions) == ["rpc_init", "register_create_nparray"]
    methods = stub_functions(classes[0].body)
    module_methods = [n for n in vars(Tesora.Tesora) if n == "__init__" or not n.startswith("_")]
    assert list(methods) == module_methods

    def check(node, function, skip_self):
        args = node.args
        assert not args.args and not args.kwonlyargs and not args.vararg and not args.kwarg, \
            f"{node.name}: parameters must be positional only"
        stub_names = [a.arg for a in args.posonlyargs[skip_self:]]
        assert stub_names == parameter_names(function), node.name

    for name, node in functions.items():
        check(node, getattr(Tesora, name), 0)
    for name, node in methods.items():
        if name != "__init__":
            check(node, getattr(Tesora.Tesora, name), 1)


def test_every_method_says_what_it_does():
    """help() shows a line of text under each signature, and the parameters' names."""
    for name in [n for n in vars(Tesora.Tesora) if not n.startswith("_")] + ["__init__"]:
        lines = getattr(Tesora.Tesora, name).__doc__.splitlines()
        assert len(lines) >= 3 and lines[2].strip(), name
        assert not re.search(r"\barg\d+:", lines[0]), name
    assert Tesora.Tesora.__doc__
    help_text = Tesora.Tesora.get_market_data3.__doc__
    for parameter in ("field_list", "stock_list", "period", "start_time", "end_time", "count",
                      "dividend_type", "fill_data", "data_format", "read_local", "read_server",
                      "debug_level"):
        assert f"{parameter}: " in help_text.splitlines()[0], parameter
        assert f"`{parameter}`" in help_text, parameter


def run_mypy(tmp_path, script):
    # The stub as it installs: a stub package beside the module.
    stubs = tmp_path / "stubs" / "Tesora-stubs"
    stubs.mkdir(parents=True)
    shutil.copy(STUB, stubs / "__init__.pyi")
    (stubs / "py.typed").write_text("")
    (tmp_path / "script.py").write_text(script)
    # On the search path as site-packages are, where type checkers look for stub packages.
    env = dict(os.environ, PYTHONPATH=str(tmp_path / "stubs"))
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                           "--cache-dir", os.devnull, str(tmp_path / "script.py")],
                          capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300,
                          check=False)


GOOD = """\
import Tesora

def make(shape: object, dtype: object, capsule: object, item_size: int) -> object:
    return None

Tesora.rpc_init("rpc.ini")
Tesora.register_create_nparray(make)
client = Tesora.Tesora()
client.init()
code: int = client.load_config("client.ini", b"client_1")
ok, message = client.connect()
dates: list[int] = client.get_trading_dates_by_market("SH", "20240101", "", -1)
data = client.get_market_data3(["close"], ["600000.SH"], "1d", "", "", -1, "none", False, "v2",
                               True, True, 0)
columns = client.get_market_data3(("close", b"time"), ("600000.SH",), "tick", "", "", -1, "none",
                                  False, "v4", False, True, 0)
detail: bytes = client.createView("v", b"")
# A list[str] variable is a code list, though list is invariant.
codes: list[str] = ["600000.SH", "000001.SZ"]
fields: list[str] = []
bars = client.get_market_data3(fields, codes, "1d", "", "", -1, "none", False, "", False, True, 0)
for key, times, columns_of_code in client.get_market_data3(fields, codes, "1d", "", "", -1, "none",
                                                           True, "v4", False, True, 0) or []:
    first_time: str = times[0]
    for name, dtype, raw in columns_of_code:
        size: int = len(raw)

def on_quotes(quotes: dict[str, dict[str, object]]) -> None:
    pass

def on_progress(progress: dict[str, int]) -> bool:
    return progress["finished"] == progress["total"]

client.subscribe_whole_quote(codes, on_quotes)
client.supply_finance_data(codes, ["Balance"], on_progress)
client.register_external_resp_callback(1, lambda kind, data, error: True)
"""


def test_mypy_accepts_a_correct_script(tmp_path):
    result = run_mypy(tmp_path, GOOD)
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_rejects_a_wrong_argument(tmp_path):
    result = run_mypy(tmp_path, 'import Tesora\nTesora.Tesora().load_config(1, "x")\n')
    assert result.returncode == 1, result.stdout
    assert 'Argument 1 to "load_config" of "Tesora" has incompatible type "int"' in result.stdout


# One mypy run for the table: each line must be refused, with its line number and message.
WRONG = [
    # A callback that takes the wrong arguments.
    ("c.subscribe_whole_quote([], lambda a, b: None)", 'Argument 2 to "subscribe_whole_quote"'),
    ("c.subscribeFormula('f', b'', 5)", 'Argument 3 to "subscribeFormula"'),
    # The "v4" result is a list of (code, times, columns), or None.
    ("n: int = c.get_market_data3([], [], 'tick', '', '', 0, 'none', False, 'v4', False, True, 0)",
     "Incompatible types in assignment"),
    # A number is no code list.
    ("c.get_full_tick(5)", 'Argument 1 to "get_full_tick"'),
]


def test_mypy_rejects_wrong_callbacks_and_results(tmp_path):
    script = "import Tesora\nc = Tesora.Tesora()\n" + "".join(line + "\n" for line, _ in WRONG)
    result = run_mypy(tmp_path, script)
    assert result.returncode == 1, result.stdout
    for number, (line, error) in enumerate(WRONG, start=3):
        assert re.search(rf"script\.py:{number}: error: {re.escape(error)}", result.stdout), line


def test_stubtest_finds_the_stub_and_the_module_in_step(tmp_path):
    """mypy's own comparison of stub and module; the allowlist holds only what no stub can say,
    and an entry that is no longer needed fails too."""
    shutil.copy(STUB, tmp_path / "Tesora.pyi")
    env = dict(os.environ, MYPYPATH=str(tmp_path))
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "Tesora", "--allowlist",
                             str(ALLOWLIST)],
                            capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300,
                            check=False)
    assert result.returncode == 0, result.stdout + result.stderr
