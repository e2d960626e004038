#!/usr/bin/env python3
"""Prints the benchmark's tables from the files run.sh leaves in WORK, and
writes the chart's data beside them: speed.tsv (workload, then the median ms
of natjoin, DuckDB, Polars and sqlite3) and growth.tsv (input MB, natjoin's
median s, peak MB).

usage: summary.py WORK WORKLOAD... -- GROWTH_SCALE...
"""
import json
import os
import sys


def medians(path):
    with open(path) as f:
        return {r["command"]: r["median"] for r in json.load(f)["results"]}


def kilobytes(path):
    with open(path) as f:
        return int(f.read().split()[-1])


def result_rows(path):
    with open(path, "rb") as f:
        text = f.read()
    return text[text.rindex(b"\nresult(") + 1:].count(b"\n") - 2


def speed(work, workloads):
    engines = [("DuckDB", "duckdb", "peers"), ("Polars", "polars", "peers"), ("sqlite3", "sqlite", "sql")]
    print("| workload | input MB | result rows | natjoin ms | DuckDB ms | Polars ms | sqlite3 ms "
          "| natjoin / DuckDB | natjoin / Polars | natjoin / sqlite3 "
          "| natjoin MB | DuckDB MB | Polars MB | sqlite3 MB | same rows |")
    print("|" + "---|" * 15)
    copies = []
    with open(os.path.join(work, "speed.tsv"), "w") as tsv:
        for w in workloads:
            d = os.path.join(work, w)
            fast = medians(os.path.join(d, "fast.json"))
            timed = {**medians(os.path.join(d, "peers.json")), **medians(os.path.join(d, "sql.json"))}
            size = os.path.getsize(os.path.join(d, "input.txt")) / 1e6
            kb = {k: kilobytes(os.path.join(d, f"{k}.kb")) for k in ("natjoin", "duckdb", "polars", "sqlite")}
            agree = open(os.path.join(d, "agree")).read().strip()
            n = fast["natjoin"]
            peer = [timed["duckdb"], timed["polars"], timed["sqlite3"]]
            print(f"| {w} | {size:.1f} | {result_rows(os.path.join(d, 'out.txt'))} | {n*1e3:.1f} "
                  + "".join(f"| {t*1e3:.0f} " for t in peer)
                  + "".join(f"| {n/t:.3f} " for t in peer)
                  + f"| {kb['natjoin']/1e3:.0f} "
                  + "".join(f"| {kb[key]/1e3:.0f} " for _, key, _ in engines)
                  + f"| {agree} |")
            tsv.write(f"{w}\t{n*1e3:.2f}\t" + "\t".join(f"{t*1e3:.2f}" for t in peer) + "\n")
            copies.append((w, size, n, fast["cp"], fast["cat"], kb["natjoin"]))
    print()
    print("| workload | natjoin ms | cp ms | natjoin / cp | cat ms | natjoin - cat ms | natjoin MB / input MB |")
    print("|---|---|---|---|---|---|---|")
    for w, size, n, c, t, kb in copies:
        print(f"| {w} | {n*1e3:.1f} | {c*1e3:.1f} | {n/c:.1f} | {t*1e3:.1f} | {(n-t)*1e3:.1f} | {kb/1e3/size:.2f} |")


def growth(work, scales):
    print()
    print("| input MB | result rows | median wall time s | peak memory MB | memory / input |")
    print("|---|---|---|---|---|")
    with open(os.path.join(work, "growth.tsv"), "w") as tsv:
        for g in scales:
            d = os.path.join(work, f"growth-{g}")
            size = os.path.getsize(os.path.join(d, "input.txt")) / 1e6
            n = medians(os.path.join(d, "fast.json"))["natjoin"]
            mb = kilobytes(os.path.join(d, "natjoin.kb")) / 1e3
            print(f"| {size:.1f} | {result_rows(os.path.join(d, 'out.txt')):,} | {n:.3f} | {mb:.0f} | {mb/size:.1f} |")
            tsv.write(f"{size:.2f}\t{n:.4f}\t{mb:.1f}\n")


def main():
    args = sys.argv[1:]
    split = args.index("--") if "--" in args else len(args)
    work, workloads, scales = args[0], args[1:split], args[split + 1:]
    speed(work, workloads)
    if scales:
        growth(work, scales)


if __name__ == "__main__":
    main()
