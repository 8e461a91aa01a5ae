"""Start-up cost of the module: `python3 -c "import _vorna"` beside `python3 -c "pass"`,
each run as a fresh process, interleaved, in one run. Prints the medians and the
difference. Usage: /usr/bin/python3 bench/import_bench.py [MODULE_DIR] [RUNS]"""
import os
import statistics
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
module_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build", "py-vorna")
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 40
env = dict(os.environ, PYTHONPATH=module_dir)


def once(code):
    start = time.perf_counter()
    subprocess.run(["/usr/bin/python3", "-c", code], env=env, check=True)
    return (time.perf_counter() - start) * 1000


subprocess.run(["/usr/bin/python3", "-c", "import _vorna"], env=env, check=True)  # warm the page cache
bare, module = [], []
for _ in range(runs):
    bare.append(once("pass"))
    module.append(once("import _vorna"))
b, m = statistics.median(bare), statistics.median(module)
print("python3 -c pass           median %6.1f ms" % b)
print("python3 -c 'import _vorna' median %6.1f ms" % m)
print("import cost               %6.1f ms (aim: 20 ms or less)" % (m - b))
