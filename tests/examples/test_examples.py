"""scripts/demo runs the scripts of examples/ against the test peers, as the README tells a new
user to: what they print is pinned here, so the README's first steps cannot drift from what
works."""

import os
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]

MARKET_DATA = """\
connected to 127.0.0.1:PORT
600000.SH daily [('20240102', 10.05, 1000), ('20240103', 10.15, 2000), ('20240104', 10.25, 3000), ('20240105', 10.35, 4000), ('20240108', 10.45, 5000)]
000001.SZ daily [('20240102', 8.55, 1000), ('20240103', 8.65, 2000), ('20240104', 8.75, 3000), ('20240105', 8.85, 4000), ('20240108', 8.95, 5000)]
v2 ['600000.SH', '000001.SZ'] 20240108093100 .. 20240108093500 (2, 5)
v2 close of 000001.SZ [8.91, 8.92, 8.93, 8.94, 8.95]
ticks ('time', 'lastPrice', 'volume') [(1704677409000, 10.42, 15), (1704677412000, 10.43, 20)]
subscription 1 of [1]
pushed 600000.SH 10.41 7
trading days 8 20240102
done
"""

TRADING = """\
order True order_id 1 error_id 0 '' 8880001 first order
assets True 8880001 cash 1000000.0 total 1000000.0
done
"""


def test_demo_runs_both_examples_and_prints_what_the_readme_shows():
    env = dict(os.environ, PYTHON=sys.executable)
    result = subprocess.run([str(ROOT / "scripts" / "demo")], capture_output=True, text=True,
                            env=env, timeout=120, check=False)
    assert result.returncode == 0, result.stdout + result.stderr
    # Nothing on stderr: neither the modules nor the peers complain on a normal run.
    assert result.stderr == ""
    sections = dict(re.findall(r"^== (\S+)\n(.*?)(?=^== |\Z)", result.stdout, re.M | re.S))
    port = re.search(r"address=127\.0\.0\.1:(\d+)", result.stdout).group(1)
    assert sections["examples/market_data.py"] == MARKET_DATA.replace("PORT", port)
    assert sections["examples/trading.py"] == TRADING
