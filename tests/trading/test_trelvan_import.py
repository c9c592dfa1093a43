import subprocess
import sys


def test_trelvan_imports_in_a_fresh_interpreter():
    result = subprocess.run([sys.executable, "-c", "import trelvan; print(trelvan.__name__)"],
                            capture_output=True, text=True, check=False)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "trelvan"
