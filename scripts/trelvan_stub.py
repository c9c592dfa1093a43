#!/usr/bin/env python3
"""Writes the typing stub of the trelvan module from the built module itself.

    scripts/trelvan_stub.py > pymodule_trade/trelvan.pyi

Record classes come from their registered attributes and docs (the record table), the client's
methods from the signatures and docs the binding registers (the request and callback tables and
the parameter names beside them). The stub is checked in; a test holds it against this output.
"""

import re
import sys
import textwrap

HEADER = '''\
# Typing stub of the trading module: record classes whose attributes read and write the
# record's bytes. Text attributes read as str and take str or bytes.
# The client: lifecycle methods and the callback binders (a callable, or None to unbind).
# Made by scripts/trelvan_stub.py from the built module; edit the binding, not this file.
from typing import Callable, List, Optional, Sequence, Union
'''

# What the binding accepts where its signature names a type: text as str or bytes, None for a
# record or a callable.
TEXT = "Union[str, bytes]"


def _split_top(text):
    """Splits "a: X, b: Y[Z, W]" at the commas outside brackets."""
    parts, depth, start = [], 0, 0
    for i, char in enumerate(text):
        if char == "[":
            depth += 1
        elif char == "]":
            depth -= 1
        elif char == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


def _parameter_type(text, module):
    # Newer binding layers show the ints they convert as this union; floats are refused all the
    # same.
    text = text.replace("typing.SupportsInt | typing.SupportsIndex", "int")
    # A list parameter takes any sequence but a str or bytes object, element by element.
    text = re.sub(r"^(collections\.abc\.Sequence|List)\[", "Sequence[", text)
    local = text.replace(module + ".", "")
    if local == "str":
        return TEXT
    if local == "Sequence[str]":
        return f"Sequence[{TEXT}]"
    if local.startswith("Callable["):
        return f"Optional[{local}]"
    record = re.fullmatch(r"Sequence\[(\w+)\]", local)
    if record and record.group(1) not in ("int", "float", "bool"):
        return f"Sequence[Optional[{record.group(1)}]]"
    if text.startswith(module + "."):
        return f"Optional[{local}]"
    return local


def _method(name, function, module):
    """One stub line (and its doc, when the binding gives one) from the binding's signature."""
    signature, *doc = function.__doc__.strip().split("\n")
    match = re.fullmatch(rf"{re.escape(name)}\((.*)\) -> (.+)", signature.strip())
    if match is None:
        raise ValueError(f"unexpected signature of {name}: {signature}")
    parameters = ["self"]
    for part in _split_top(match.group(1))[1:]:
        if part == "/":
            parameters.append("/")
            continue
        parameter, annotation = part.split(": ", 1)
        parameters.append(f"{parameter}: {_parameter_type(annotation, module)}")
    result = match.group(2).replace(module + ".", "")
    line = f"    def {name}({', '.join(parameters)}) -> {result}:"
    doc = " ".join(line.strip() for line in doc if line.strip())
    return [f'{line}\n        """{doc}"""'] if doc else [f"{line} ..."]


def _record_class(cls):
    doc = textwrap.fill(cls.__doc__, 96, initial_indent='    """',
                        subsequent_indent="    ") + '"""'
    lines = [f"class {cls.__name__}:", doc, "    def __init__(self) -> None: ..."]
    instance = cls()
    for name, attribute in vars(cls).items():
        if name.startswith("_"):
            continue
        kind = type(getattr(instance, name)).__name__
        if kind != "str":
            lines.append(f"    {name}: {kind}")
            continue
        lines += ["    @property", f"    def {name}(self) -> str: ..."]
        if attribute.fset is not None:
            lines += [f"    @{name}.setter", f"    def {name}(self, value: {TEXT}) -> None: ..."]
    return lines


def make_stub(module):
    """The stub's text for the imported module."""
    blocks = []
    for name, cls in vars(module).items():
        if name.startswith("_") or not isinstance(cls, type):
            continue
        if name == "VelqoAsyncClient":
            lines = [f"class {name}:"]
            for method, function in vars(cls).items():
                if method.startswith("_") and method != "__init__":
                    continue
                lines += _method(method, function, module.__name__)
        else:
            lines = _record_class(cls)
        blocks.append("\n".join(lines) + "\n")
    return HEADER + "\n" + "\n".join(blocks)


if __name__ == "__main__":
    import trelvan
    sys.stdout.write(make_stub(trelvan))
