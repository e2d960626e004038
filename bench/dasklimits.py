#!/usr/bin/env python3
"""Runs natjoin-sql's Dask script on a cluster started here, workers with a
memory limit, and prints the wall time, the peak resident memory of the
largest worker, the most bytes the workers kept spilled on disk, how often a
nanny restarted a worker, and whether result.txt holds natjoin's rows.

usage: dasklimits.py EXPORT REFERENCE WORKERS:LIMIT...
  EXPORT     a directory natjoin-sql --engine dask wrote (query.py is run there)
  REFERENCE  natjoin's output for the same input
  WORKERS:LIMIT  e.g. 2:400MB, 4:256MB, 2:0 (0: no limit)

Every run starts a scheduler and one `dask worker` command on 127.0.0.1
with --nthreads 1, in process groups of their own, and stops them by their
ids when it ends. Environment: DASK (default /usr/bin/dask), PYTHON (default
/usr/bin/python3), TIMEOUT in seconds (default 1800); QUERYLOG and KEEPLOG,
files to keep the script's standard error and the cluster's log in.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

DASK = os.environ.get("DASK", "/usr/bin/dask")
PYTHON = os.environ.get("PYTHON", "/usr/bin/python3")
TIMEOUT = int(os.environ.get("TIMEOUT", "1800"))


def rows(reference):
    """The lines natjoin writes after its result(...) line, without its last empty one."""
    with open(reference, "rb") as f:
        data = f.read()
    start = data.index(b"\nresult(") + 1
    start = data.index(b"\n", start) + 1
    return data[start:-1]


def descendants(pid):
    """The ids of the processes below `pid`."""
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        kids = []
        try:
            for task in os.listdir(f"/proc/{parent}/task"):
                with open(f"/proc/{parent}/task/{task}/children") as f:
                    kids += [int(k) for k in f.read().split()]
        except OSError:
            pass
        found += kids
        todo += kids
    return found


def rss(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmRSS"))
    except (OSError, StopIteration):
        return 0


def du(path):
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            try:
                total += os.path.getsize(os.path.join(root, name))
            except OSError:
                pass
    return total


def once(export, expected, workers, limit):
    work = tempfile.mkdtemp(prefix="dasklimits-")
    schedfile = os.path.join(work, "scheduler.json")
    log = open(os.path.join(work, "log"), "w")
    scheduler = subprocess.Popen([DASK, "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                                  "--scheduler-file", schedfile], stdout=log, stderr=log, start_new_session=True)
    while not os.path.exists(schedfile):
        time.sleep(0.1)
    time.sleep(0.5)
    import json
    with open(schedfile) as f:
        address = json.load(f)["address"]
    worker = subprocess.Popen([DASK, "worker", address, "--host", "127.0.0.1", "--nworkers", str(workers),
                               "--nthreads", "1", "--memory-limit", limit, "--no-dashboard",
                               "--local-directory", os.path.join(work, "local")],
                              stdout=log, stderr=log, start_new_session=True)
    time.sleep(5)
    peak = [0, 0]
    done = threading.Event()

    def watch():
        while not done.is_set():
            peak[0] = max([peak[0]] + [rss(p) for p in descendants(worker.pid)])
            peak[1] = max(peak[1], du(os.path.join(work, "local")))
            time.sleep(0.25)

    watcher = threading.Thread(target=watch)
    watcher.start()
    if os.path.exists(os.path.join(export, "result.txt")):
        os.remove(os.path.join(export, "result.txt"))
    start = time.monotonic()
    try:
        query = subprocess.run([PYTHON, os.path.join(export, "query.py"), address], capture_output=True,
                               timeout=TIMEOUT)
        status = str(query.returncode)
        said = query.stderr.decode(errors="replace").strip().splitlines()[-1:] or [""]
    except subprocess.TimeoutExpired as expired:
        status, said = "timeout", [""]
        query = expired
    seconds = time.monotonic() - start
    done.set()
    watcher.join()
    log.flush()
    with open(os.path.join(work, "log"), errors="replace") as f:  # before the workers are stopped
        restarts = sum("Restarting worker" in l for l in f)
    for p in (worker, scheduler):
        os.killpg(p.pid, signal.SIGTERM)
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    log.close()
    same = ""
    result = os.path.join(export, "result.txt")
    if status == "0" and os.path.exists(result):
        with open(result, "rb") as f:
            same = "yes" if f.read() == expected else "NO"
    if os.environ.get("QUERYLOG"):
        with open(os.environ["QUERYLOG"], "wb") as f:
            f.write(query.stderr or b"")
    if os.environ.get("KEEPLOG"):
        shutil.copy(os.path.join(work, "log"), os.environ["KEEPLOG"])
    shutil.rmtree(work, ignore_errors=True)
    print(f"| {workers} | {limit} | {status} | {seconds:.0f} | {peak[0] / 1e6:.0f} | {peak[1] / 1e6:.0f} | "
          f"{restarts} | {same} | {said[0][:80]} |", flush=True)


def main():
    export, reference, configs = sys.argv[1], sys.argv[2], sys.argv[3:]
    expected = rows(reference)
    print("| workers | limit each | status | seconds | peak worker MB | spilled MB | restarts | same bytes | said |")
    print("|---|---|---|---|---|---|---|---|---|")
    for config in configs:
        workers, limit = config.split(":")
        once(export, expected, int(workers), limit)


if __name__ == "__main__":
    main()
