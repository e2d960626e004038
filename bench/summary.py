#!/usr/bin/env python3
"""Prints the benchmark table from the files run.sh leaves in WORK."""
import json
import os
import sys


def medians(path):
    with open(path) as f:
        return {r["command"]: r["median"] for r in json.load(f)["results"]}


def main():
    work, workloads = sys.argv[1], sys.argv[2:]
    print("| workload | input MB | result rows | natjoin ms | sqlite3 ms | sqlite3 / natjoin | cp ms | natjoin / cp "
          "| cat ms | natjoin - cat ms | natjoin MB | sqlite3 MB | natjoin MB / input MB | same rows |")
    print("|" + "---|" * 14)
    for w in workloads:
        d = os.path.join(work, w)
        fast, sql = medians(os.path.join(d, "fast.json")), medians(os.path.join(d, "sql.json"))
        size = os.path.getsize(os.path.join(d, "input.txt")) / 1e6
        with open(os.path.join(d, "out.txt"), "rb") as f:
            text = f.read()
        rows = text[text.rindex(b"\nresult(") + 1:].count(b"\n") - 2
        kb = {k: int(open(os.path.join(d, f"{k}.kb")).read().split()[-1]) for k in ("natjoin", "sqlite")}
        agree = open(os.path.join(d, "agree")).read().strip()
        n, s, c, t = fast["natjoin"], sql["sqlite3"], fast["cp"], fast["cat"]
        print(f"| {w} | {size:.1f} | {rows} | {n*1e3:.1f} | {s*1e3:.0f} | {s/n:.1f} | {c*1e3:.1f} | {n/c:.1f} "
              f"| {t*1e3:.1f} | {(n-t)*1e3:.1f} | {kb['natjoin']/1e3:.0f} | {kb['sqlite']/1e3:.0f} "
              f"| {kb['natjoin']/1e3/size:.2f} | {agree} |")


if __name__ == "__main__":
    main()
