"""scripts/run-ctest.sh, through which scripts/test runs each build's ctest: a test that fails and
then passes when run again is named as flaky, whether or not another test failed twice; a test
that fails twice is named as failed and fails the run. Here the tests are shell commands in a
small CMake project of the test's own."""

import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

PROJECT = """cmake_minimum_required(VERSION 3.16)
project(reruns NONE)
enable_testing()
add_test(NAME Passes COMMAND true)
"""
FAILS_ALWAYS = "add_test(NAME FailsAlways COMMAND false)\n"
# Fails on its first run only: a file in the build folder remembers that it ran.
FAILS_ONCE = ('add_test(NAME {name} COMMAND sh -c '
              '"[ -e {name}.ran ] || {{ touch {name}.ran; exit 1; }}")\n')

# Runs run_ctest on the project and prints what it found, one "list: entry" a line.
RUN = """set -uo pipefail
failed=()
. scripts/run-ctest.sh
run_ctest demo "$1" -j 4 >/dev/null 2>&1
for t in "${flaky_tests[@]}"; do echo "flaky: $t"; done
for t in "${failed_tests[@]}"; do echo "failed test: $t"; done
for t in "${failed[@]}"; do echo "failed: $t"; done
"""


@pytest.mark.parametrize("fails_once, fails_always, expected", [
    (["FailsOnceA", "FailsOnceB"], False,
     ["flaky: demo: FailsOnceA", "flaky: demo: FailsOnceB"]),
    # The rerun fails as a whole, yet the test that passed in it is flaky, not failed.
    (["FailsOnceA"], True,
     ["flaky: demo: FailsOnceA", "failed test: demo: FailsAlways", "failed: demo"]),
    ([], True, ["failed test: demo: FailsAlways", "failed: demo"]),
])
def test_a_test_that_passes_only_when_run_again_is_named_flaky(tmp_path, fails_once, fails_always,
                                                               expected):
    project = PROJECT + (FAILS_ALWAYS if fails_always else "")
    project += "".join(FAILS_ONCE.format(name=name) for name in fails_once)
    (tmp_path / "CMakeLists.txt").write_text(project)
    build = tmp_path / "build"
    subprocess.run(["cmake", "-S", str(tmp_path), "-B", str(build)], check=True,
                   capture_output=True, timeout=120)
    result = subprocess.run(["bash", "-c", RUN, "bash", str(build)], cwd=ROOT, capture_output=True,
                            text=True, timeout=120, check=True)
    assert result.stdout.splitlines() == expected, result.stderr
