#!/usr/bin/env python3
# The join natjoin computes, for Dask. Run it with a Python that has
# dask.dataframe and distributed (on Debian: python3-dask, python3-distributed):
#   python3 query.py                   on a local cluster of worker processes
#   python3 query.py tcp://HOST:PORT   on the cluster whose scheduler is there
# It writes to result.txt, beside it, the rows natjoin writes after its
# result(...) line. The workers read the tables' CSV files from this script's
# own directory, found when it runs: on a cluster, that directory must lie on
# storage every worker reads, at the same path.
#
# A CSV file holds per row the row's position in its table ("pos", from 1),
# then its fields: an attribute, or a run of attributes that no step compares,
# carried as one text. Every value is text, compared exactly. The two tables
# of the first step may each be split into files of the same number of parts
# ("t1-0.csv", "t1-1.csv", ...) by the values that step compares: rows that
# agree on them are in parts of the same number.
#
# Each step merges the result so far with the next named table, orders the
# merged rows by one integer key (the Dask this was written for sorts a frame
# of several partitions by a single column) and keeps the first of equal rows,
# which gives natjoin's order (src/engine/join.h says why); see join() for the
# key.

import glob
import logging
import os
import shutil
import sys

# The plan of the join, which natjoin-sql writes between the lines "plan
# begins" and "plan ends" (in natjoin's sources, a plan that joins nothing).
# plan begins
# Each table's file, rows, fields (after "pos") and parts (1: not split).
TABLES = []
# The tables the query names, in its order, by their place in TABLES: the
# first is joined with the second, their result with the third, and so on.
INSTANCES = []
# Per named table, the fields it adds to the result's line.
LINE = []
# Per named table, what its step compares: pairs of a column of the result so
# far, (named table, field), and a field of the step's table.
COMPARE = []
# plan ends

HERE = os.path.dirname(os.path.abspath(__file__))
# Order keys are 64-bit integers (tests set a lower limit, to renumber early).
LIMIT = int(os.environ.get("NATJOIN_DASK_KEY_LIMIT", 2**63))


def fail(text):
    """Says what went wrong on standard error and ends with status 2."""
    print("query.py: " + text, file=sys.stderr)
    sys.exit(2)


try:
    import dask.dataframe as dd
    import numpy as np
    import pandas as pd
    from dask.dataframe.multi import hash_join
    from distributed import Client, LocalCluster
except ImportError as error:
    fail("dask cannot be imported (%s): install python3-dask and python3-distributed, "
         "or run this script with a Python that has them (on Debian, /usr/bin/python3)" % error)

# The most bytes of a CSV file in one partition, in bytes or as Dask spells
# sizes ("64MB", "4MiB"); tests set fewer, for many partitions from small
# files. Unset, sized from the cluster's workers (see sized()).
BLOCKSIZE = None
try:
    from dask.utils import parse_bytes
    if os.environ.get("NATJOIN_DASK_BLOCKSIZE"):
        BLOCKSIZE = parse_bytes(os.environ["NATJOIN_DASK_BLOCKSIZE"])
except (ValueError, TypeError):
    BLOCKSIZE = 0
if BLOCKSIZE is not None and BLOCKSIZE <= 0:
    fail("NATJOIN_DASK_BLOCKSIZE must be a size in bytes, such as 4194304 or 64MB, not %r"
         % os.environ.get("NATJOIN_DASK_BLOCKSIZE"))
# A partition of B bytes of CSV takes about four times B as Python texts; a
# shuffle's tasks and a merge hold several at once, and copies of them, in
# memory that the worker does not count as its data and cannot spill:
# measured on two workers of 1 GB, blocks of a sixty-fourth of the limit had
# workers restarted until the join failed, a 256th not. Past 4 MB, blocks
# were no faster on workers without a limit.
SHARE = 256


def sized(client):
    """The block size for the cluster of `client`: its smallest worker memory
    limit over SHARE, from 1 MB to 4 MB (4 MB where no worker has a limit)."""
    limits = [w.get("memory_limit") or 0 for w in client.scheduler_info()["workers"].values()]
    limits = [limit for limit in limits if limit > 0]
    if not limits:
        return 4 << 20
    return max(1 << 20, min(4 << 20, min(limits) // SHARE))


def column(instance, field):
    """The name of a field of a named table in the join's frames."""
    return "s%d_%d" % (instance, field)


def parts(instance):
    """How many files a named table is split into."""
    return TABLES[INSTANCES[instance]][3]


def read(instance):
    """The file of a named table as a frame of "pos" and its fields, as text,
    or its parts' files, a partition each.

    Read as Latin-1, every byte is one character and back: values that are
    not UTF-8 are compared and written as the bytes they are.
    """
    name, rows, fields, count = TABLES[INSTANCES[instance]]
    names = [column(instance, f) for f in range(fields)]
    if count == 1:
        files, blocksize = os.path.join(HERE, name), BLOCKSIZE
    else:
        files, blocksize = [os.path.join(HERE, "%s-%d.csv" % (name[:-4], k)) for k in range(count)], None
    return dd.read_csv(files, header=0, names=["pos"] + names, blocksize=blocksize,
                       dtype=dict({n: "object" for n in names}, pos="int64"), keep_default_na=False,
                       na_filter=False, encoding="latin-1")


def line(frame, instance, fields):
    """The text of some fields of a named table, separated by commas."""
    text = frame[column(instance, fields[0])]
    for field in fields[1:]:
        text = text + "," + frame[column(instance, field)]
    return text


def needed(step):
    """The columns of the result so far, after `step`, that later steps compare."""
    return sorted({left for pairs in COMPARE[step + 1:] for left, _ in pairs if left[0] <= step})


def firsts(part, columns):
    """The rows of a partition with, of each set of equal `columns`, the least key."""
    return part.groupby(columns, sort=False)["key"].min().reset_index()


def renumbered(frame):
    """The frame with its keys renumbered 0, 1, ... in their order, and how many rows it has."""
    frame = frame.set_index("key").persist()
    lengths = frame.map_partitions(len).compute().tolist()
    starts = np.cumsum([0] + lengths[:-1]).tolist()

    def renumber(part, partition_info=None):
        start = starts[partition_info["number"]] if partition_info else 0
        return part.reset_index(drop=True).assign(key=np.arange(start, start + len(part), dtype="int64"))

    return frame.map_partitions(renumber), sum(lengths)


def join():
    """The join's rows: a frame of "key" and "line", a row per distinct line,
    and a bound every key is below.

    A row's key orders the rows as natjoin does, left row major and right row
    minor: the first named table's row position, and at each step the left
    row's key times (the step table's rows + 1) plus the right row's position.
    Keys are renumbered before they would pass LIMIT, so that any number of
    steps fits in 64 bits. Of the rows with equal lines a step keeps the least
    key: as natjoin keeps the first of equal rows. A step that compares
    attributes sends the rows of both operands that agree on them to one
    partition, so that equal rows (which agree on them too) meet there and
    are found partition by partition (where the first step's tables are
    split, their parts are such partitions already, and are merged part by
    part); a product sends its right operand whole to every partition, and
    finds them across partitions.
    """
    frame = read(0)
    frame = frame.assign(line=line(frame, 0, LINE[0])).rename(columns={"pos": "key"})
    frame = frame[["key", "line"] + [column(*c) for c in needed(0)]]
    bound = TABLES[INSTANCES[0]][1] + 1  # every key is below it
    for step in range(1, len(INSTANCES)):
        rows = TABLES[INSTANCES[step]][1]
        if bound * (rows + 1) > LIMIT:
            frame, bound = renumbered(frame)
            if bound * (rows + 1) > LIMIT:
                fail("too many rows to order by 64-bit keys")
        right = read(step)
        lefts = [column(*left) for left, _ in COMPARE[step]]
        rights = [column(step, field) for _, field in COMPARE[step]]
        if step == 1 and parts(0) > 1:  # split alike: part k meets only part k
            frame = dd.map_partitions(pd.merge, frame, right, how="inner", left_on=lefts, right_on=rights,
                                      align_dataframes=False)
        elif COMPARE[step]:
            frame = hash_join(frame, lefts, right, rights, how="inner")
        else:  # nothing shared: the product, the step's table sent whole to every partition
            frame = frame.assign(all=0).merge(right.repartition(npartitions=1).assign(all=0), on="all")
        frame = frame.assign(key=frame["key"] * (rows + 1) + frame["pos"])
        if LINE[step]:
            frame = frame.assign(line=frame["line"] + "," + line(frame, step, LINE[step]))
        # The columns kept for later steps are part of the line: equal lines agree on them.
        keep = [column(*c) for c in needed(step)]
        frame = frame[["key", "line"] + keep]
        if COMPARE[step]:
            frame = frame.map_partitions(firsts, ["line"] + keep)
        else:
            frame = frame.groupby(["line"] + keep, sort=False).agg({"key": "min"}, split_out=frame.npartitions)
            frame = frame.reset_index()
        # Kept on the workers: what comes next (a sort, the next step) reads
        # it more than once, and would otherwise compute it again each time.
        frame = frame[["key", "line"] + keep].persist()
        bound *= rows + 1
    return frame, bound


def write(frame, bound):
    """Writes the lines to result.txt in the order of their keys, range by range.

    Keys lie below `bound`, so the ranges of keys are known before any row
    moves: as many ranges of equal width as the frame has partitions. Each
    task writes one partition's rows to a file of a folder beside this
    script, which every worker reaches as it reaches the tables, grouped by
    range; then this process reads each range's rows from every file in
    turn, orders them by key and writes them. So no worker holds more than a
    partition at once, and this process one range (the rows of a range of
    the first table's rows). A single named table is written as it stands.
    """
    with open(os.path.join(HERE, "result.txt"), "wb") as out:
        if len(INSTANCES) == 1:
            for i in range(frame.npartitions):
                part = frame["line"].get_partition(i).compute()
                if len(part):
                    out.write(("\n".join(part) + "\n").encode("latin-1"))
            return
        count = max(1, frame.npartitions)
        cuts = np.array([bound * r // count for r in range(1, count)], dtype="int64")
        folder = os.path.join(HERE, "ranges")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)

        def scatter(part, partition_info=None):
            """Writes a partition's rows, grouped by range: where each range's
            keys start (and, last, how many rows there are), where its lines
            start, the keys as 64-bit integers, then the lines, each ended by
            a line feed."""
            if partition_info is None:  # not a partition of the frame
                return pd.DataFrame({"rows": [0]})
            number = partition_info["number"]
            keys = part["key"].to_numpy(dtype="int64")
            ranges = np.searchsorted(cuts, keys, side="right")
            order = np.argsort(ranges, kind="stable")
            lines = [(line + "\n").encode("latin-1") for line in part["line"].to_numpy(dtype=object)[order]]
            starts = np.searchsorted(ranges[order], np.arange(count + 1), side="left").astype("int64")
            sizes = np.fromiter((len(line) for line in lines), dtype="int64", count=len(lines))
            offsets = np.concatenate([[0], np.cumsum(sizes)])[starts].astype("int64")
            with open(os.path.join(folder, "%d" % number), "wb") as f:
                np.save(f, starts)
                np.save(f, offsets)
                f.write(keys[order].astype("<i8").tobytes())
                f.write(b"".join(lines))
            return pd.DataFrame({"rows": [len(part)]})

        try:
            frame.map_partitions(scatter, meta={"rows": "int64"}).compute()
            files = []  # per file: its name, where each range starts, where its keys and its lines are
            for name in glob.glob(os.path.join(folder, "*")):
                with open(name, "rb") as f:
                    starts, offsets = np.load(f), np.load(f)
                    keysat = f.tell()  # its rows' keys, as many as starts[-1]
                    files.append((name, starts, offsets, keysat, keysat + 8 * int(starts[-1])))
            for r in range(count):
                keys, texts = [], []
                for name, starts, offsets, keysat, textat in files:
                    if starts[r + 1] > starts[r]:
                        with open(name, "rb") as f:
                            f.seek(keysat + 8 * int(starts[r]))
                            keys.append(np.fromfile(f, dtype="<i8", count=int(starts[r + 1] - starts[r])))
                            f.seek(textat + int(offsets[r]))
                            texts.append(f.read(int(offsets[r + 1] - offsets[r])))
                if keys:
                    lines = b"".join(texts).split(b"\n")[:-1]
                    out.write(b"".join(lines[i] + b"\n" for i in np.argsort(np.concatenate(keys), kind="stable")))
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def run(client):
    """Joins and writes on the cluster of `client`, saying in one line what
    failed, if anything."""
    global BLOCKSIZE
    try:
        BLOCKSIZE = BLOCKSIZE or sized(client)
        write(*join())
    except Exception as error:
        fail("the join failed: %s: %s" % (type(error).__name__, error))


def main():
    if len(sys.argv) > 2:
        fail("usage: python3 query.py [tcp://HOST:PORT]")
    if len(sys.argv) == 1:
        # Every server of the cluster on 127.0.0.1 alone, the HTTP ones too.
        with LocalCluster(threads_per_worker=1, host="127.0.0.1", dashboard_address="127.0.0.1:0",
                          worker_dashboard_address="127.0.0.1:0", silence_logs=logging.ERROR) as cluster:
            with Client(cluster) as client:
                run(client)
        return
    try:
        client = Client(sys.argv[1], timeout="10s")
    except (OSError, TimeoutError, ValueError) as error:
        fail("the scheduler at %s cannot be reached (%s)" % (sys.argv[1], error))
    with client:
        run(client)


if __name__ == "__main__":
    main()
