"""Small helpers shared by the benchmarks: timing medians and ratio lines."""

import os
import resource
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def testdata_dir():
    """$KALVANE_TESTDATA, else the files of tests/data unpacked into build/testdata."""
    env = os.environ.get("KALVANE_TESTDATA")
    if env:
        return env
    import importlib.util

    spec = importlib.util.spec_from_file_location("unpack", os.path.join(ROOT, "tests", "data", "unpack.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return str(module.unpack(os.path.join(ROOT, "build", "testdata")))


def median_time(fn, repeat=5, warmup=1):
    """Median wall time of fn() over `repeat` runs (after `warmup` runs)."""
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def report(name, ours, peers):
    """Prints our median and the ratio peer/ours for each peer (>1 means we are faster)."""
    print(f"{name}: kalvane {ours * 1e3:.2f} ms (median)")
    for peer, t in peers.items():
        print(f"  {peer}: {t * 1e3:.2f} ms -> kalvane is {t / ours:.2f}x {'faster' if t >= ours else 'slower'}")
    sys.stdout.flush()


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
