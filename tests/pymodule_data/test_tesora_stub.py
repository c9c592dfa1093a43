import ast
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import Tesora

STUB = Path(__file__).resolve().parents[2] / "pymodule_data" / "Tesora.pyi"


def stub_functions(body):
    return {node.name: node for node in body if isinstance(node, ast.FunctionDef)}


def parameter_count(function):
    """Parameters after self, as pybind11 shows them: "name(self: T, arg0: str, /) -> int"."""
    signature = function.__doc__.splitlines()[0]
    return len(re.findall(r"\b(?:arg\d+|path|func): ", signature))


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
        assert len(args.posonlyargs) - skip_self == parameter_count(function), node.name

    for name, node in functions.items():
        check(node, getattr(Tesora, name), 0)
    for name, node in methods.items():
        if name != "__init__":
            check(node, getattr(Tesora.Tesora, name), 1)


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
"""


def test_mypy_accepts_a_correct_script(tmp_path):
    result = run_mypy(tmp_path, GOOD)
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_rejects_a_wrong_argument(tmp_path):
    result = run_mypy(tmp_path, 'import Tesora\nTesora.Tesora().load_config(1, "x")\n')
    assert result.returncode == 1, result.stdout
    assert 'Argument 1 to "load_config" of "Tesora" has incompatible type "int"' in result.stdout
