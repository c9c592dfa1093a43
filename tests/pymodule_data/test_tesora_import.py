import subprocess
import sys


def test_tesora_imports_in_a_fresh_interpreter():
    # A fresh process, so the import runs the module's initialisation for real.
    result = subprocess.run([sys.executable, "-c", "import Tesora; print(Tesora.__name__)"],
                            capture_output=True, text=True, check=False)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "Tesora"
