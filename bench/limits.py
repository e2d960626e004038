#!/usr/bin/env python3
"""Runs natjoin and DuckDB on generated workloads inside memory cgroups of
several limits, and prints, per workload and limit, each one's wall time,
peak resident memory and the bytes it wrote besides its result (its
temporary files), and whether natjoin's result is the unlimited run's, byte
for byte.

usage: limits.py WORK WORKLOAD-DIR...
  (as root, with cgroup v1's memory controller at /sys/fs/cgroup/memory)

Each WORKLOAD-DIR is what generate.py wrote. Environment: LIMITS (default
"unlimited 1G 256M 128M"), NATJOIN (default build/release/natjoin), ENGINES
(default "natjoin duckdb"), RUNS (runs of each, alternating; default 1).
DuckDB gets a memory_limit of six tenths of the cgroup's and its temporary
directory in WORK. The bytes written are the process's write() and
pwrite() bytes (/proc/PID/io wchar, read every 20 ms) less its output file's
size at the same moment.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CGROUP = "/sys/fs/cgroup/memory"
UNITS = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}


def bytesof(limit):
    return None if limit == "unlimited" else int(limit[:-1]) * UNITS[limit[-1]]


def resultdigest(path):
    """The digest of a natjoin output from its "result(" line on."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for line in f:
            if line.startswith(b"result("):
                digest.update(line)
                break
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def run(command, limit, output, env=None):
    """Runs command in a fresh cgroup of `limit` bytes (None: none); returns
    (status, seconds, peak resident bytes, bytes written besides output)."""
    group = None
    if limit is not None:
        group = os.path.join(CGROUP, f"natjoin-limits-{os.getpid()}")
        os.makedirs(group, exist_ok=True)
        with open(os.path.join(group, "memory.limit_in_bytes"), "w") as f:
            f.write(str(limit))

    def enter():
        if group:
            with open(os.path.join(group, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))

    start = time.monotonic()
    child = subprocess.Popen(command, preexec_fn=enter, env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
    extra = [0]
    done = threading.Event()

    def poll():
        while not done.is_set():
            try:
                with open(f"/proc/{child.pid}/io") as f:
                    wchar = int(next(l for l in f if l.startswith("wchar")).split()[1])
                size = os.path.getsize(output) if os.path.exists(output) else 0
                extra[0] = max(extra[0], wchar - size)
            except (OSError, StopIteration, ValueError):
                pass
            time.sleep(0.02)

    watcher = threading.Thread(target=poll)
    watcher.start()
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.monotonic() - start
    done.set()
    watcher.join()
    child.stderr.close()
    if group:
        os.rmdir(group)
    code = os.waitstatus_to_exitcode(status)
    return code, seconds, usage.ru_maxrss * 1024, extra[0]


def main():
    work, dirs = sys.argv[1], sys.argv[2:]
    limits = os.environ.get("LIMITS", "unlimited 1G 256M 128M").split()
    engines = os.environ.get("ENGINES", "natjoin duckdb").split()
    runs = int(os.environ.get("RUNS", "1"))
    natjoin = os.environ.get("NATJOIN", os.path.join(HERE, "..", "build", "release", "natjoin"))
    os.makedirs(work, exist_ok=True)
    print("| workload | limit | engine | status | seconds | peak MB | written MB | same bytes |")
    print("|---|---|---|---|---|---|---|---|")
    for d in dirs:
        name = os.path.basename(os.path.normpath(d))
        with open(os.path.join(d, "input.txt"), "rb") as f:
            tables = f.readline().decode().split("(", 1)[1].rsplit(")", 1)[0].split(",")
        reference = None
        for limit in limits:
            for _ in range(runs):
                for engine in engines:
                    out = os.path.join(work, "out.txt")
                    env = dict(os.environ)
                    if engine == "natjoin":
                        command = [natjoin, os.path.join(d, "input.txt"), out]
                        env["TMPDIR"] = work
                    else:
                        out = os.path.join(d, "result-duckdb.csv")
                        command = ["node", os.path.join(HERE, "peers", "duckdb.mjs"), d] + tables
                        if bytesof(limit):
                            env["DUCKDB_MEMORY_LIMIT"] = str(bytesof(limit) * 6 // 10)
                        env["DUCKDB_TEMP_DIRECTORY"] = os.path.join(work, "duckdb.tmp")
                    code, seconds, peak, written = run(command, bytesof(limit), out, env)
                    same = ""
                    if engine == "natjoin" and code == 0:
                        digest = resultdigest(out)
                        reference = reference or digest
                        same = "yes" if digest == reference else "NO"
                    status = "killed" if code < 0 else str(code)
                    print(f"| {name} | {limit} | {engine} | {status} | {seconds:.1f} | {peak / 1e6:.0f} | "
                          f"{written / 1e6:.0f} | {same} |", flush=True)
                    shutil.rmtree(os.path.join(work, "duckdb.tmp"), ignore_errors=True)
                    if os.path.exists(out):
                        os.remove(out)


if __name__ == "__main__":
    main()
