"""The test peers explain themselves: --help names every option and stdin command, and where
the script format is described."""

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
