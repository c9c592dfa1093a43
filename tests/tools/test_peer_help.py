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
    ("test_terminal", ["--auto-reply", "--win", "--entry-size", "--entry-count", "send TYPE",
                       "flood", "heartbeat", "behave", "lifelike", "fault SEQ", "release-lock",
                       "model-reply"]),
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


SERVER, TERMINAL, U64_MAX = "quote_test_server", "test_terminal", 2**64 - 1


@pytest.mark.parametrize("program,args,error", [
    (SERVER, ["--port", "70000"], not_a_number("--port", "70000", 0, 65535)),
    (SERVER, ["--port", "12ab"], not_a_number("--port", "12ab", 0, 65535)),
    (SERVER, ["--port", "abc"], not_a_number("--port", "abc", 0, 65535)),
    (SERVER, ["--compression", "-1"], not_a_number("--compression", "-1", 0, 255)),
    (SERVER, ["--log", "x", "--port"], "missing value after --port"),
    (SERVER, ["--colour"], "unknown option --colour"),
    (TERMINAL, ["--entry-size", "x"], not_a_number("--entry-size", "x", 1, U64_MAX)),
    (TERMINAL, ["--entry-count", "0"], not_a_number("--entry-count", "0", 1, U64_MAX)),
    (TERMINAL, ["--entry-count", "-5"], not_a_number("--entry-count", "-5", 1, U64_MAX)),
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
