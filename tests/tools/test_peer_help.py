"""The test peers explain themselves: --help names every option and stdin command, and where
the script format is described; a bad option ends them before they start, with one line on
stderr and exit status 2."""

import os
import pathlib
import subprocess

import pytest

BUILD = pathlib.Path(os.environ.get("TESORA_BUILD_DIR",
                                    pathlib.Path(__file__).resolve().parents[2] / "build/main"))


@pytest.mark.parametrize("program,words", [
    ("quote_test_server", ["--script", "--log", "--port", "--compression", "script FILE",
                           "push NAME", "call METHOD", "keepalive", "drop", "mute", "badcrc",
                           "quote_server_script.h", "quote_server_demo.json"]),
    ("test_terminal", ["--auto-reply", "--win",
                       "--entry-size N   bytes per queue entry, 64 to 65536",
                       "--entry-count N  entries per queue, a power of two from 1 to 16777216",
                       "send TYPE", "flood", "heartbeat", "behave", "lifelike", "fault SEQ",
                       "release-lock", "unread", "model-reply", "sessions", "to=ID",
                       "push KIND", "order-error", "QzOrderError, bindOnOrderErrorCallback",
                       "smartOrderStockWithSeq with an order reply"]),
])
def test_help_lists_options_and_commands(program, words):
    result = subprocess.run([str(BUILD / "tests" / program), "--help"], capture_output=True,
                            text=True, timeout=30, check=False)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.startswith(f"usage: {program} ")
    for word in words:
        assert word in result.stdout, word



def not_a_number(option, text, low, high):
    return f'{option}: "{text}" is not a whole number from {low} to {high}'


SERVER, TERMINAL, MAX_COUNT = "quote_test_server", "test_terminal", 2**24


@pytest.mark.parametrize("program,args,error", [
    (SERVER, ["--port", "70000"], not_a_number("--port", "70000", 0, 65535)),
    (SERVER, ["--port", "12ab"], not_a_number("--port", "12ab", 0, 65535)),
    (SERVER, ["--port", "abc"], not_a_number("--port", "abc", 0, 65535)),
    (SERVER, ["--compression", "-1"], not_a_number("--compression", "-1", 0, 255)),
    (SERVER, ["--log", "x", "--port"], "missing value after --port"),
    (SERVER, ["--colour"], "unknown option --colour"),
    (TERMINAL, ["--entry-size", "x"], not_a_number("--entry-size", "x", 64, 65536)),
    (TERMINAL, ["--entry-size", "8"], not_a_number("--entry-size", "8", 64, 65536)),
    (TERMINAL, ["--entry-size", "65537"], not_a_number("--entry-size", "65537", 64, 65536)),
    (TERMINAL, ["--entry-count", "0"], not_a_number("--entry-count", "0", 1, MAX_COUNT)),
    (TERMINAL, ["--entry-count", "-5"], not_a_number("--entry-count", "-5", 1, MAX_COUNT)),
    (TERMINAL, ["--entry-count", str(2 * MAX_COUNT)],
     not_a_number("--entry-count", str(2 * MAX_COUNT), 1, MAX_COUNT)),
    (TERMINAL, ["--entry-count", "100"], '--entry-count: "100" is not a power of two'),
    (TERMINAL, ["--entry-size"], "missing value after --entry-size"),
    (TERMINAL, ["--auto-reply", "--colour"], "unknown option --colour"),
])
def test_bad_option_ends_the_peer_with_one_line_and_status_2(tmp_path, program, args, error):
    if program == TERMINAL:
        args = [str(tmp_path), "t1", *args]
    result = subprocess.run([str(BUILD / "tests" / program), *args], capture_output=True,
                            text=True, timeout=30, check=False, stdin=subprocess.DEVNULL)
    assert (result.returncode, result.stdout, result.stderr) == (2, "", error + " (see --help)\n")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("script,error", [
    ("", "cannot read {folder}: Is a directory"),
    ("missing.json", "cannot open {folder}/missing.json"),
    ("empty.json", "{folder}/empty.json: "),
    ("typo.json", '{folder}/typo.json: no such method: getHolidayz'),
])
def test_a_script_that_cannot_be_served_is_named(tmp_path, script, error):
    (tmp_path / "empty.json").write_text("")
    (tmp_path / "typo.json").write_text('{"getHolidayz": {"result": []}}')
    path = f"{tmp_path}/{script}" if script else str(tmp_path)
    result = subprocess.run([str(BUILD / "tests" / SERVER), "--script", path],
                            capture_output=True, text=True, timeout=30, check=False,
                            stdin=subprocess.DEVNULL)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.startswith(error.format(folder=tmp_path)), result.stderr
    assert result.stderr.count("\n") == 1, result.stderr
