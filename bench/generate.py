#!/usr/bin/env python3
"""Writes one benchmark workload: a natjoin input file, each table as CSV with
a header row, and the equivalent SQL for sqlite3.

usage: generate.py WORKLOAD SCALE SEED DIR

SCALE multiplies the row counts (1 gives the documented sizes). The same
arguments always write the same files. Rows are written as they are made,
each table's in turn (a table whose rows are shuffled is held while it is),
so that a workload many times larger than memory can be written.
"""
import array
import os
import random
import sys


# Each workload returns its tables as (name, attribute declarations, rows),
# the rows an iterable that draws from `rnd` as it is read: the tables must be
# read in their order, each to its end, for the same arguments to give the
# same files.


def join2(rnd, scale):
    n = int(1_000_000 * scale)
    ids = array.array("q", range(n))
    rnd.shuffle(ids)
    r = ((i, f"r{rnd.randrange(10**6)}", rnd.randrange(10**6)) for i in ids)
    s = ((rnd.randrange(n), f"s{rnd.randrange(10**6)}", rnd.randrange(10**6)) for _ in range(n))
    return [("R", ["id int", "a char", "b int"], r), ("S", ["id int", "c char", "d int"], s)]


def shuffled(rnd, rows):
    """The rows, made when the first is read, in an order drawn from rnd."""
    rows = list(rows)
    rnd.shuffle(rows)
    yield from rows


def chain3(rnd, scale):
    n = int(300_000 * scale)
    r = ((rnd.randrange(n), f"x{rnd.randrange(10**6)}") for _ in range(n))
    s = shuffled(rnd, ((i, rnd.randrange(n), f"y{rnd.randrange(10**6)}") for i in range(n)))
    t = shuffled(rnd, ((i, f"z{rnd.randrange(10**6)}") for i in range(n)))
    return [("R", ["a int", "x char"], r), ("S", ["a int", "b int", "y char"], s), ("T", ["b int", "z char"], t)]


def product(rnd, scale):
    n = int(2_000 * scale)
    r = ((i, f"p{rnd.randrange(10**6)}") for i in range(n))
    s = ((i, f"q{rnd.randrange(10**6)}") for i in range(n))
    return [("R", ["a int", "p char"], r), ("S", ["b int", "q char"], s)]


def duplicates(rnd, scale):
    r = ((rnd.randrange(1000), f"v{rnd.randrange(10)}") for _ in range(int(500_000 * scale)))
    s = ((rnd.randrange(1000), f"w{rnd.randrange(50)}") for _ in range(int(200_000 * scale)))
    return [("R", ["k int", "v char"], r), ("S", ["k int", "w char"], s)]


def wide(rnd, scale):
    n = int(200_000 * scale)
    keys = ["k0 int", "k1 char", "k2 int", "k3 char", "k4 int"]

    def key(i):
        return (i, f"c{i % 97}", i % 1009, f"d{i % 13}", i % 7)

    r = (key(i) + tuple(f"r{rnd.randrange(1000)}" for _ in range(35)) for i in range(n))
    s = (key(rnd.randrange(n)) + tuple(f"s{rnd.randrange(1000)}" for _ in range(35)) for _ in range(n))
    return [("R", keys + [f"r{j} char" for j in range(5, 40)], r), ("S", keys + [f"s{j} char" for j in range(5, 40)], s)]


def skew(rnd, scale):
    """One value shared by every row of the right table (4 million at
    SCALE=1, about 190 MB), which five left rows match among a thousand."""
    n = int(4_000_000 * scale)
    r = ((0 if i % 200 == 0 else i, f"r{rnd.randrange(10**6)}") for i in range(1000))
    s = ((0, f"s{i}", f"t{rnd.randrange(10**12):012d}{rnd.randrange(10**12):012d}{rnd.randrange(10**9):09d}") for i in range(n))
    return [("R", ["k int", "r char"], r), ("S", ["k int", "s char", "t char"], s)]


def tiny(rnd, scale):
    return [("R", ["a int", "b char"], [(1, "x"), (2, "y")]), ("S", ["a int", "d int"], [(1, 10), (1, 11), (3, 12)])]


WORKLOADS = {f.__name__: f for f in (join2, chain3, product, duplicates, wide, skew, tiny)}


def main():
    try:
        workload, scale, seed, out = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
        if len(sys.argv) != 5 or workload not in WORKLOADS:
            raise ValueError
    except (IndexError, ValueError):
        sys.exit(f"usage: generate.py WORKLOAD SCALE SEED DIR\n  WORKLOAD: {', '.join(WORKLOADS)}\n"
                 "  e.g. generate.py join2 1 1 /tmp/join2")
    tables = WORKLOADS[workload](random.Random(seed), scale)
    os.makedirs(out, exist_ok=True)
    names = ",".join(name for name, _, _ in tables)
    with open(os.path.join(out, "input.txt"), "w") as f:
        f.write(f"eredmeny({names})\n\n")
        for name, attrs, rows in tables:
            f.write(f"{name}({', '.join(attrs)})\n")
            with open(os.path.join(out, f"{name}.csv"), "w") as csv:
                csv.write(",".join(a.split()[0] for a in attrs) + "\n")
                for row in rows:
                    values = list(map(str, row))
                    f.write(", ".join(values) + "\n")
                    csv.write(",".join(values) + "\n")
            f.write("\n")
    with open(os.path.join(out, "query.sql"), "w") as f:
        f.write("PRAGMA temp_store=MEMORY;\n")
        for name, _, _ in tables:
            f.write(f".import --csv {name}.csv {name}\n")
        f.write(".mode csv\n.output result.csv\n")
        f.write(f"SELECT DISTINCT * FROM {' NATURAL JOIN '.join(n for n, _, _ in tables)};\n")


if __name__ == "__main__":
    main()
