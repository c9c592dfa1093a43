"""scripts/apt-wait, through which scripts/setup and scripts/check-debian13 call apt-get: it waits
while another process holds a package lock, says once what it waits for, and gives up after its
bound naming the holder (exit status 100); any other failure of apt-get is returned at once with
its own status, and a bound that is not a whole number of seconds ends it before anything runs
(exit status 2). Here the locks are files of the test's own, held as apt holds them (an fcntl
write lock on the whole file), and apt-get is a stand-in that records its calls."""

import os
import pathlib
import re
import subprocess
import sys
import time

import pytest
from child_lines import ChildLines  # tests/support, put on the path by conftest.py

ROOT = pathlib.Path(__file__).resolve().parents[2]
APT_WAIT = ROOT / "scripts" / "apt-wait"

HOLDER = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT)
fcntl.lockf(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""

# Takes LOCK and holds it until the file RELEASE exists; HELD gets its pid once it holds it.
RACER = """
import fcntl, os, time
fd = os.open(os.environ["LOCK"], os.O_RDWR | os.O_CREAT)
fcntl.lockf(fd, fcntl.LOCK_EX)
with open(os.environ["HELD"] + ".part", "w") as held:
    held.write(str(os.getpid()))
os.rename(os.environ["HELD"] + ".part", os.environ["HELD"])
while not os.path.exists(os.environ["RELEASE"]):
    time.sleep(0.05)
"""

# Answers the first LOST_RACES calls as apt-get answers when another process took the lock
# first (LOCK_ERROR; with RACER set, that process is started and left holding the lock), and
# every call after that with FAIL_TEXT or success. Each failure has exit status FAIL_STATUS
# (default 100, apt-get's).
FAKE_APT_GET = """#!/bin/sh
echo "$*" >>"$CALLS"
if [ "$(wc -l <"$CALLS")" -le "${LOST_RACES:-0}" ]; then
  if [ -n "${RACER:-}" ]; then
    "$PYTHON" -c "$RACER" </dev/null >/dev/null 2>&1 &
    until [ -e "$HELD" ]; do sleep 0.05; done
  fi
  echo "${LOCK_ERROR:-E: Could not get lock $LOCK. It is held by process 1 (apt-get)}" >&2
  exit "${FAIL_STATUS:-100}"
fi
if [ -n "${FAIL_TEXT:-}" ]; then echo "$FAIL_TEXT" >&2; exit "${FAIL_STATUS:-100}"; fi
echo "apt-get done"
"""


@pytest.fixture
def apt(tmp_path):
    """The environment for scripts/apt-wait: lock files of the test's own (one absent, one free,
    and LOCK), a bound of 120 s and the stand-in apt-get first on PATH."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    fake = bin_dir / "apt-get"
    fake.write_text(FAKE_APT_GET)
    fake.chmod(0o755)
    lists_lock = tmp_path / "lists-lock"
    lists_lock.touch()
    lock = tmp_path / "lock-frontend"
    env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}",
               CALLS=str(tmp_path / "calls"), LOCK=str(lock),
               APT_LOCK_FILES=f"{tmp_path / 'absent-lock'} {lists_lock} {lock}",
               APT_LOCK_WAIT="120")
    return env


def calls(env):
    path = pathlib.Path(env["CALLS"])
    return path.read_text().splitlines() if path.exists() else []


@pytest.fixture
def holder(apt):
    """A process that holds apt's LOCK until its stdin is closed."""
    process = subprocess.Popen([sys.executable, "-c", HOLDER, apt["LOCK"]], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    lines = ChildLines(process)
    assert lines.line(timeout=60) == "held\n"
    yield process
    lines.finish(timeout=60)


def start(env, *args):
    process = subprocess.Popen([str(APT_WAIT), *args], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return ChildLines(process)


def waiting_line(env, seconds, holder):
    return (f"apt-wait: waiting up to {seconds} s for {env['LOCK']}: process {holder.pid} "
            f"({sys.executable} -c ")


def test_waits_while_the_lock_is_held_says_so_once_then_runs_apt_get(apt, holder):
    # The test has the file open too, without a lock, as apt has it just before it locks: an
    # open file alone holds nothing.
    with open(apt["LOCK"], "rb"):
        run = start(apt, "install", "-y", "-q", "pkg")
        line = run.line(timeout=60, pipe="stderr")
        assert line is not None and line.startswith(waiting_line(apt, 120, holder)), line
        # Held across several of its looks at the lock, it neither runs apt-get nor says more.
        time.sleep(3)
        assert calls(apt) == []
        holder.stdin.close()
        holder.wait(timeout=60)
        out, err = run.finish(timeout=60)
    assert run.process.returncode == 0, err
    assert (out, err) == ("apt-get done\n", "")
    assert calls(apt) == ["install -y -q pkg"]


# A bound of 0 gives up at its first look, before it says that it waits.
@pytest.mark.parametrize("setting, seconds, waiting_lines", [("2", "2", 1), ("00", "0", 0)])
def test_gives_up_after_the_bound_with_a_line_naming_the_holder(
        apt, holder, setting, seconds, waiting_lines):
    apt["APT_LOCK_WAIT"] = setting
    run = start(apt, "update", "-q")
    out, err = run.finish(timeout=60)
    # Any other status would let scripts/setup carry on as if apt-get had run.
    assert run.process.returncode == 100, err
    *waiting, gave_up = err.splitlines()
    assert len(waiting) == waiting_lines, err
    assert all(line.startswith(waiting_line(apt, seconds, holder)) for line in waiting), err
    assert re.fullmatch(
        rf"apt-wait: error: gave up after {seconds} s, {re.escape(apt['LOCK'])}: process "
        rf"{holder.pid} \({re.escape(sys.executable)} -c .*\) still holds the lock; not run: "
        rf"apt-get update -q", gave_up), gave_up
    assert out == ""
    assert calls(apt) == []


@pytest.mark.parametrize("setting, seconds", [
    ("0120", "120"),  # decimal, not octal 80
    ("08", "8"),  # not an octal digit
    # Past what bash's integers hold: no wrap to a deadline already past.
    ("9223372036854775808", "9223372036854775808"),
    ("18446744073709551616", "18446744073709551616"),
])
def test_the_bound_is_read_as_whole_decimal_seconds(apt, holder, setting, seconds):
    apt["APT_LOCK_WAIT"] = setting
    run = start(apt, "update", "-q")
    line = run.line(timeout=60, pipe="stderr")
    assert line is not None and line.startswith(waiting_line(apt, seconds, holder)), line
    holder.stdin.close()
    holder.wait(timeout=60)
    out, err = run.finish(timeout=60)
    assert run.process.returncode == 0, err
    assert (out, err) == ("apt-get done\n", "")
    assert calls(apt) == ["update -q"]


BAD_SETTINGS = ["abc", "5s", "-5", "+5", " 5", "5 ", "5.0", "0x10", "1e3", "\u0665",
                "locks[$(touch {injected})]", "x[`touch {injected}`]+1",
                "SECONDS[$(touch {injected})]", "$(touch {injected})"]


def bad_setting_line(setting, *args):
    return (f'apt-wait: error: APT_LOCK_WAIT takes a whole number of seconds, 0 or more (decimal '
            f'digits only), not "{setting}"; not run: apt-get {" ".join(args)}\n')


@pytest.mark.parametrize("setting", BAD_SETTINGS)
def test_a_bound_that_is_not_whole_seconds_ends_the_call_unevaluated(apt, tmp_path, setting):
    injected = tmp_path / "injected"
    apt["APT_LOCK_WAIT"] = setting.format(injected=injected)
    run = start(apt, "install", "-y", "pkg")
    out, err = run.finish(timeout=60)
    assert run.process.returncode == 2, err
    assert (out, err) == ("", bad_setting_line(apt["APT_LOCK_WAIT"], "install", "-y", "pkg"))
    assert not injected.exists()
    assert calls(apt) == []


def test_setup_hands_a_bad_bound_on_to_root_unevaluated(apt, tmp_path):
    """scripts/setup passes APT_LOCK_WAIT through `sudo env` (here a stand-in sudo that runs its
    command as is); it stops on apt-wait's refusal. The stand-in apt-get fails, so that a
    refusal that does not come stops setup all the same."""
    sudo = tmp_path / "bin" / "sudo"
    sudo.write_text('#!/bin/sh\nexec "$@"\n')
    sudo.chmod(0o755)
    injected = tmp_path / "injected"
    apt.update(APT_LOCK_WAIT=f"locks[$(touch {injected})]", FAIL_TEXT="E: stand-in")
    run = subprocess.run([str(ROOT / "scripts" / "setup")], env=apt, stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 2, run.stderr
    assert bad_setting_line(apt["APT_LOCK_WAIT"], "update", "-q") in run.stderr
    assert not injected.exists()
    assert calls(apt) == []


@pytest.mark.parametrize("lost_races, fail_text, expected_calls, expected_status", [
    # Another process took the lock between the check and apt-get's own attempt: the call
    # waits and runs again.
    (1, "", 2, 0),
    (2, "", 3, 0),
    # Any other failure is apt-get's answer, given back at once.
    (0, "E: Unable to locate package pkg", 1, 100),
])
def test_a_lock_lost_to_a_race_is_waited_for_again_and_nothing_else_is(
        apt, lost_races, fail_text, expected_calls, expected_status):
    apt.update(LOST_RACES=str(lost_races), FAIL_TEXT=fail_text)
    run = start(apt, "update", "-q")
    out, err = run.finish(timeout=60)
    assert run.process.returncode == expected_status, err
    assert len(calls(apt)) == expected_calls
    assert err.count("E: Could not get lock") == lost_races
    assert out == ("" if fail_text else "apt-get done\n")


@pytest.mark.parametrize("lock_error", [
    "E: Could not get lock {lock}. It is held by process 1 (python3)",
    "Error: Could not get lock {lock}. It is held by process 1 (python3)",
    # apt speaks the user's language: the lock file's path and the holder's number, or errno 11
    # (EAGAIN) where it saw no holder, read alike in every one.
    "E: Sperre {lock} konnte nicht erlangt werden. Sie wird von Prozess 1 (python3) gehalten.",
    "E: Sperre {lock} konnte nicht erlangt werden - open (11: Die Ressource ist zur Zeit nicht "
    "verfügbar)",
], ids=["english", "english-apt3", "translated", "translated-errno"])
def test_a_lock_taken_between_the_check_and_apt_get_is_waited_for(apt, tmp_path, lock_error):
    release = tmp_path / "release"
    apt.update(LOST_RACES="1", RACER=RACER, PYTHON=sys.executable, HELD=str(tmp_path / "held"),
               RELEASE=str(release), LOCK_ERROR=lock_error.format(lock=apt["LOCK"]))
    try:
        run = start(apt, "install", "-y", "pkg")
        assert run.line(timeout=60, pipe="stderr") == apt["LOCK_ERROR"] + "\n"
        line = run.line(timeout=60, pipe="stderr")
        racer = (tmp_path / "held").read_text()
        assert line is not None and line.startswith(
            f"apt-wait: waiting up to 120 s for {apt['LOCK']}: process {racer} "
            f"({sys.executable} -c "), line
        assert calls(apt) == ["install -y pkg"]
    finally:
        release.touch()  # the racer ends with the test, whatever happened
    out, err = run.finish(timeout=60)
    assert run.process.returncode == 0, err
    assert (out, err) == ("apt-get done\n", "")
    assert calls(apt) == ["install -y pkg", "install -y pkg"]


@pytest.mark.parametrize("error, status", [
    ("E: Unable to locate package pkg", 100),
    ("E: Paket pkg kann nicht gefunden werden.", 100),
    # Failures on a lock file that no other process causes.
    ("E: Could not open lock file {lock} - open (13: Permission denied)\n"
     "E: Unable to acquire the dpkg frontend lock ({lock}), are you root?", 100),
    ("E: Sperrdatei {lock} konnte nicht geöffnet werden - open (13: Keine Berechtigung)", 100),
    # apt-get's status is given back, whichever it is.
    ("E: Sub-process /usr/bin/dpkg returned an error code (1)", 1),
], ids=["english", "translated", "not-root", "not-root-translated", "status"])
def test_any_other_failure_is_returned_at_once_whatever_holds_a_lock_by_then(
        apt, tmp_path, error, status):
    # The stand-in fails with the text after another process has taken the lock.
    release = tmp_path / "release"
    apt.update(LOST_RACES="1", RACER=RACER, PYTHON=sys.executable, HELD=str(tmp_path / "held"),
               RELEASE=str(release), LOCK_ERROR=error.format(lock=apt["LOCK"]),
               FAIL_STATUS=str(status))
    expected = [line + "\n" for line in apt["LOCK_ERROR"].splitlines()]
    try:
        run = start(apt, "install", "-y", "pkg")
        # Then the end of apt-wait's output, not a wait for the racer.
        lines = [run.line(timeout=60, pipe="stderr") for _ in range(len(expected) + 1)]
    finally:
        release.touch()
    out, err = run.finish(timeout=60)
    assert lines == expected + [""], lines
    assert run.process.returncode == status, err
    assert (out, err) == ("", "")
    assert calls(apt) == ["install -y pkg"]
