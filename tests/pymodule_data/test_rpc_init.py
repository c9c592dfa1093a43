import os
import pathlib
import shutil
import subprocess
import sys

# Runs in a fresh interpreter: the engine starts once per process and never stops, so the
# process must still end with status 0 while its threads run.
CHILD = r"""
import os, sys
import Tesora

def threads():
    names = []
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/comm") as comm:
            names.append(comm.read().strip())
    return sorted(names)

print("FIRST", Tesora.rpc_init(sys.argv[1]))
print("THREADS", ",".join(threads()))
print("SECOND", Tesora.rpc_init(sys.argv[2]))
print("THREADS", ",".join(threads()))
"""

LOG_PROPERTIES = """log4j.rootLogger=ALL, file
log4j.appender.file=org.apache.log4j.FileAppender
log4j.appender.file.File={log}
log4j.appender.file.layout=org.apache.log4j.PatternLayout
log4j.appender.file.layout.ConversionPattern=%p %m%n
"""


def engine_threads(line):
    names = line.split(" ", 1)[1].split(",")
    return sorted(n for n in names if n.startswith(("netThread", "dispatchThread")))


def test_rpc_init_names_threads_logs_and_exits_cleanly(tmp_path):
    log = tmp_path / "logs" / "engine.log"
    (tmp_path / "conf").mkdir()
    (tmp_path / "conf" / "log.properties").write_text(LOG_PROPERTIES.format(log=log))
    first = tmp_path / "conf" / "rpc.ini"
    first.write_text("[app]\nnetThreadNum=2\ndispatcherThreadNum=2\nlogPath=log.properties\n"
                     "logWatch=0\n")
    second = tmp_path / "other.ini"
    second.write_text("[app]\nnetThreadNum=5\ndispatcherThreadNum=1\n")

    result = subprocess.run([sys.executable, "-c", CHILD, str(first), str(second)],
                            capture_output=True, text=True, timeout=60, check=False,
                            env=dict(os.environ))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "FIRST 0"
    assert lines[2] == "SECOND 0"
    started = ["dispatchThread0", "dispatchThread1", "netThread0", "netThread1"]
    assert engine_threads(lines[1]) == started
    # The second file changes nothing.
    assert engine_threads(lines[3]) == started
    assert log.exists()


def test_rpc_init_takes_a_path_string_only():
    result = subprocess.run([sys.executable, "-c", "import Tesora; Tesora.rpc_init(5)"],
                            capture_output=True, text=True, timeout=60, check=False)
    assert result.returncode == 1
    assert "TypeError" in result.stderr


SAMPLE_LOG_CHILD = r"""
import sys
import Tesora
print(Tesora.rpc_init(sys.argv[1]))
"""


def test_the_sample_log_properties_write_the_log_file(tmp_path):
    sample = pathlib.Path(__file__).resolve().parents[2] / "examples" / "log4cxx.properties"
    (tmp_path / "conf").mkdir()
    shutil.copy(sample, tmp_path / "conf" / "log4cxx.properties")
    engine = tmp_path / "conf" / "rpc.ini"
    # Too many threads: the engine warns, and caps them.
    engine.write_text("[app]\nlogPath=log4cxx.properties\nlogWatch=0\nnetThreadNum=100000\n")
    result = subprocess.run([sys.executable, "-c", SAMPLE_LOG_CHILD, str(engine)], cwd=tmp_path,
                            capture_output=True, text=True, timeout=60, check=False)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    assert result.stdout == "0\n"
    lines = (tmp_path / "logs" / "tesora.log").read_text().splitlines()
    assert len(lines) == 1, lines
    assert lines[0].split()[2] == "WARN"
    assert lines[0].endswith("[net::RPCEngine::init] thread count 100000 capped at 64")


CONNECT_CHILD = r"""
import sys
import Tesora
assert Tesora.rpc_init(sys.argv[1]) == 0
client = Tesora.Tesora()
client.init()
assert client.load_config(sys.argv[2], "client") == 0
print(client.connect()[0], repr(client.get_data_dir()))
client.shutdown()
"""


def test_thread_counts_below_one_start_no_network_thread_and_one_dispatcher(quote_server,
                                                                            tmp_path):
    client_config = tmp_path / "client.ini"
    client_config.write_text(f"[client]\naddress=127.0.0.1:{quote_server.port}\n"
                             "requestTimeoutSecond=5\n")
    # Without a dispatcher thread connect would wait out its set-up and learn no directory.
    cases = [("netThreadNum=-1", "-109 ''\n"),
             ("dispatcherThreadNum=-7", "0 '/opt/quote/data'\n")]
    for setting, expected in cases:
        engine = tmp_path / "rpc.ini"
        engine.write_text(f"[app]\n{setting}\n")
        result = subprocess.run([sys.executable, "-c", CONNECT_CHILD, str(engine),
                                 str(client_config)],
                                capture_output=True, text=True, timeout=60, check=False)
        assert (result.returncode, result.stdout, result.stderr) == (0, expected, ""), setting
