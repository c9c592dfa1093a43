import ast
import importlib.util
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest
import trelvan

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = ROOT / "pymodule_trade" / "trelvan.pyi"
MAKE_STUB = ROOT / "scripts" / "trelvan_stub.py"


def run_python(code, *args):
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          check=False)


def test_trelvan_imports_in_a_fresh_interpreter():
    result = run_python("import trelvan; print(trelvan.__name__)")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "trelvan"


LOAD_AS = """
import importlib.machinery, importlib.util, sys
name, path = sys.argv[1], sys.argv[2]
if name == "trelvan":
    import trelvan
found = importlib.util.spec_from_file_location(
    name, path, loader=importlib.machinery.ExtensionFileLoader(name, path))
try:
    importlib.util.module_from_spec(found)
except ImportError as e:
    print(repr(e)); print(repr(e.__cause__))
"""


def test_second_copy_of_the_module_fails_import_with_the_registration_message(tmp_path):
    # A second file of the same module registers the same record types again.
    copy = tmp_path / ("again" + pathlib.Path(trelvan.__file__).name[len("trelvan"):])
    shutil.copy(trelvan.__file__, copy)
    result = run_python(LOAD_AS, "trelvan", str(copy))
    assert result.returncode == 0, result.stderr
    error, cause = result.stdout.splitlines()
    assert error.startswith("ImportError(") and "already registered" in error
    assert cause == "None"


def test_registration_errors_become_import_errors():
    import trading_probe
    cases = [("probe_python_error", "ImportError('initialization failed')",
              "ModuleNotFoundError(\"No module named 'no_such_module_for_the_probe'\")"),
             ("probe_other_error", "ImportError('registration refused')", "None")]
    for name, error, cause in cases:
        result = run_python(LOAD_AS, name, trading_probe.__file__)
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines() == [error, cause], name


def stub_classes():
    """Class name -> {attribute: annotation, "str" or "str-ro" for text} from the stub."""
    classes = {}
    for node in ast.parse(STUB.read_text()).body:
        if not isinstance(node, ast.ClassDef):
            continue
        attrs = {}
        for item in node.body:
            if isinstance(item, ast.AnnAssign):
                attrs[item.target.id] = item.annotation.id
            elif isinstance(item, ast.FunctionDef) and item.name != "__init__":
                setter = any(isinstance(d, ast.Attribute) and d.attr == "setter"
                             for d in item.decorator_list)
                attrs[item.name] = "str" if setter else attrs.get(item.name, "str-ro")
        classes[node.name] = attrs
    return classes


def test_stub_matches_the_module():
    stub = stub_classes()
    assert list(stub) == [name for name in vars(trelvan) if not name.startswith("_")]
    for name, attrs in stub.items():
        if name == "VelqoAsyncClient":
            continue  # methods, held against the stub below
        cls = getattr(trelvan, name)
        instance = cls()
        seen = {}
        for attr in (n for n in vars(cls) if not n.startswith("_")):
            kind = type(getattr(instance, attr)).__name__
            if kind == "str" and vars(cls)[attr].fset is None:
                kind = "str-ro"
            seen[attr] = kind
        assert attrs == seen, name


def test_stub_lists_the_client_methods_with_their_signatures():
    stub = next(node for node in ast.parse(STUB.read_text()).body
                if isinstance(node, ast.ClassDef) and node.name == "VelqoAsyncClient")
    methods = []
    for item in stub.body:
        # Every parameter after self positional-only, under its name.
        assert not (item.args.posonlyargs and item.args.args), item.name
        parameters = item.args.posonlyargs + item.args.args
        methods.append((item.name, [parameter.arg for parameter in parameters[1:]]))
    cls = trelvan.VelqoAsyncClient
    public = [name for name in vars(cls) if not name.startswith("_") or name == "__init__"]
    assert [name for name, _ in methods] == public
    for name, names in methods:
        # The binding layer's text: "name(self: trelvan.VelqoAsyncClient, seq: int, ..., /)".
        signature = getattr(cls, name).__doc__.strip().splitlines()[0]
        shown = re.findall(r", (\w+): ", signature)
        assert shown == names, name
        assert (", /) -> " in signature) == bool(names), name
        if name.startswith("bind"):
            assert ", callback: Callable[[" in signature, name


def test_stub_is_the_one_made_from_the_module():
    # Regenerate with: scripts/trelvan_stub.py > pymodule_trade/trelvan.pyi
    found = importlib.util.spec_from_file_location("trelvan_stub", MAKE_STUB)
    make_stub = importlib.util.module_from_spec(found)
    found.loader.exec_module(make_stub)
    assert make_stub.make_stub(trelvan) == STUB.read_text()


def test_parameter_names_show_but_keywords_are_refused():
    client = trelvan.VelqoAsyncClient("/nonexistent", "t1", 1)
    cases = [(lambda: trelvan.VelqoAsyncClient(directory="/x", queue_name="q", session_id=1)),
             (lambda: client.setTimeout(milliseconds=5)),
             (lambda: client.orderStockWithSeq(5, request=None)),
             (lambda: client.bindOnDisconnectedCallback(callback=None))]
    for call in cases:
        with pytest.raises(TypeError):
            call()
    assert client.orderStockWithSeq(5, None) == 0


def test_argument_forms_of_the_client_methods():
    import trading_probe as probe
    order = trelvan.OrderStockReq()
    order.price = 1.5
    param = trelvan.ModelStrategyCmdStockParam()
    param.buy_volume = 3
    accepted = [
        (probe.pass_seq, (0,), 0), (probe.pass_seq, (2**64 - 1,), 2**64 - 1),
        (probe.pass_text, ("\u4e2d",), "\u4e2d".encode()), (probe.pass_text, (b"\xff",), b"\xff"),
        (probe.pass_texts, (["a", b"\xfe"],), [b"a", b"\xfe"]),
        (probe.pass_order, (5, order), probe.bytes_of(order)), (probe.pass_order, (5, None), None),
        (probe.pass_params, (5, [param, None]), [probe.bytes_of(param), None]),
    ]
    for function, arguments, expected in accepted:
        assert function(*arguments) == expected, (function.__name__, arguments)
    refused = [
        (probe.pass_seq, (-1,)), (probe.pass_seq, (2**64,)), (probe.pass_seq, (1.0,)),
        (probe.pass_text, (None,)), (probe.pass_texts, (["a", 1],)),
        (probe.pass_order, (-1, order)), (probe.pass_order, (5, trelvan.CancelOrderStockReq())),
        (probe.pass_params, (5, [param, order])),
    ]
    for function, arguments in refused:
        try:
            function(*arguments)
        except TypeError:
            continue
        raise AssertionError(f"{function.__name__}{arguments} was accepted")
    try:
        probe.pass_order(seq=5, order=order)
    except TypeError:
        pass
    else:
        raise AssertionError("keyword arguments were accepted")


def test_stubtest_finds_the_stub_and_the_module_in_step(tmp_path):
    """mypy's own comparison of stub and module, with an allowlist of what no stub can say."""
    shutil.copy(STUB, tmp_path / "trelvan.pyi")
    env = dict(os.environ, MYPYPATH=str(tmp_path))
    result = subprocess.run([sys.executable, "-m", "mypy.stubtest", "trelvan", "--allowlist",
                             str(STUB.with_name("stubtest_allowlist.txt"))],
                            capture_output=True, text=True, env=env, cwd=tmp_path, timeout=300,
                            check=False)
    assert result.returncode == 0, result.stdout + result.stderr
