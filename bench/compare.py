#!/usr/bin/env python3
"""Compares two natjoin binaries on one workload, their runs interleaved.

usage: bench/compare.py WORKLOAD BINARY_A BINARY_B [RUNS]

Timings on a shared machine drift from one minute to the next; runs of A and
B taken in turn (A B, then B A, ...) meet the same drift, so the difference
of their medians is the binaries' own; so is the median of the ratios of
each round's two runs, which a slow minute touches in both. Each run gets a
fresh copy of the
input, a new output file and a `sync` first, as in run.sh. Prints the median
wall, user and system time, page faults and peak memory of each binary and
checks that both wrote the same output. WORK and SCALE are as for run.sh;
RUNS defaults to 15.
"""
import filecmp
import os
import shutil
import statistics
import subprocess
import sys
import time


def timed(binary, work):
    """Runs binary on a fresh copy of the input; returns wall, user and system
    time in ms, and page faults."""
    run, out = os.path.join(work, "run.txt"), os.path.join(work, "compare.txt")
    shutil.copyfile(os.path.join(work, "input.txt"), run)
    if os.path.exists(out):
        os.remove(out)
    os.sync()
    start = time.perf_counter()
    child = subprocess.Popen([binary, run, out], stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{binary} failed with status {os.waitstatus_to_exitcode(status)}")
    return wall * 1e3, usage.ru_utime * 1e3, usage.ru_stime * 1e3, usage.ru_minflt


def peak(binary, work):
    """Peak memory in MB of one run, measured by GNU time (a child of this
    process would count this process's own memory as its peak)."""
    run, out = os.path.join(work, "run.txt"), os.path.join(work, "compare.txt")
    shutil.copyfile(os.path.join(work, "input.txt"), run)
    if os.path.exists(out):
        os.remove(out)
    kb = subprocess.run(["/usr/bin/time", "-f", "%M", binary, run, out], stderr=subprocess.PIPE, text=True).stderr
    return int(kb.split()[-1]) / 1e3


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__.strip())
    workload, binaries = sys.argv[1], sys.argv[2:4]
    runs = int(sys.argv[4]) if len(sys.argv) == 5 else 15
    here = os.path.dirname(os.path.abspath(__file__))
    work = os.path.join(os.environ.get("WORK", "/tmp/natjoin-bench"), workload)
    if not os.path.exists(os.path.join(work, "query.sql")):
        subprocess.run([sys.executable, os.path.join(here, "generate.py"), workload,
                        os.environ.get("SCALE", "1"), "1", work], check=True)
    times = {b: [] for b in binaries}
    outputs = {}
    for i in range(runs + 1):  # the first round warms the caches and is not counted
        for b in binaries if i % 2 == 0 else reversed(binaries):
            t = timed(b, work)
            if i > 0:
                times[b].append(t)
            kept = os.path.join(work, f"compare.{binaries.index(b)}.txt")
            os.replace(os.path.join(work, "compare.txt"), kept)
            outputs[b] = kept
    for name, b in zip("AB", binaries):
        wall, user, system, faults = (statistics.median(t[k] for t in times[b]) for k in range(4))
        memory = peak(b, work)
        print(f"{name} {b}: wall {wall:.1f} ms, user {user:.1f} ms, system {system:.1f} ms, "
              f"{faults:.0f} page faults, {memory:.0f} MB peak (medians of {runs})")
    a, b = (statistics.median(t[0] for t in times[x]) for x in binaries)
    paired = statistics.median(tb[0] / ta[0] for ta, tb in zip(times[binaries[0]], times[binaries[1]]))
    print(f"B / A wall: {b / a:.3f} (medians), {paired:.3f} (median of each round's ratio)")
    same = filecmp.cmp(outputs[binaries[0]], outputs[binaries[1]], shallow=False)
    print("outputs: same" if same else "outputs: DIFFERENT")
    sys.exit(0 if same else 1)


if __name__ == "__main__":
    main()
