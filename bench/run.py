"""`./dev bench`: quillbin beside the serializers users pick today.

Same process, same data, warmed up; each figure is the median of repeated runs. A peer that
cannot carry a data set (raises, or does not give back an equal value) is shown as such.
Writes bench/results/latest.md and bench/results/latest.png."""

import argparse
import datetime as dt
import gc
import math
import os
import pathlib
import platform
import statistics
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).parent))

import datasets  # noqa: E402
import peers  # noqa: E402
import quillbin  # noqa: E402

RESULTS = pathlib.Path(__file__).parent / "results"


def timed(fn, arg, budget):
    """Median seconds per call over repeated runs of about `budget` seconds in all."""
    fn(arg)  # warm up
    t0 = time.perf_counter()
    fn(arg)
    one = max(time.perf_counter() - t0, 1e-7)
    inner = max(1, int(budget / 7 / one))
    samples = []
    for _ in range(7):
        gc.disable()
        t0 = time.perf_counter()
        for _ in range(inner):
            fn(arg)
        samples.append((time.perf_counter() - t0) / inner)
        gc.enable()
    return statistics.median(samples)


def peak_rss_delta(fn, arg):
    """Extra peak resident memory (bytes) of one call, from the kernel's high-water mark."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        return None

    def read(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1]) * 1024
        return 0

    before = read("VmRSS:")
    result = fn(arg)
    peak = read("VmHWM:")
    del result
    return max(0, peak - before)


def carries(dumps, loads, value):
    try:
        return loads(dumps(value)) == value
    except Exception:  # noqa: BLE001 - any failure means the peer cannot carry the data set
        return False


def fmt_time(s):
    if s is None:
        return "—"
    if s >= 1:
        return f"{s:.2f} s"
    if s >= 1e-3:
        return f"{s * 1e3:.2f} ms"
    return f"{s * 1e6:.1f} µs"


def fmt_size(n):
    if n is None:
        return "—"
    for unit in ("B", "KB", "MB"):
        if n < 1024 or unit == "MB":
            return f"{n:.0f} {unit}" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    return str(n)


def run(names, budget):
    codecs = peers.peers()
    rows = []
    for name in names:
        value = datasets.ALL[name]()
        row = {"name": name, "codecs": {}}
        for codec, (dumps, loads) in codecs.items():
            if not carries(dumps, loads, value):
                row["codecs"][codec] = None
                continue
            data = dumps(value)
            entry = {
                "pack": timed(dumps, value, budget),
                "unpack": timed(loads, data, budget),
                "size": len(data),
            }
            if name in datasets.LARGE:
                entry["pack_mem"] = peak_rss_delta(dumps, value)
                entry["unpack_mem"] = peak_rss_delta(loads, data)
            row["codecs"][codec] = entry
            del data
        rows.append(row)
        print_row(row, file=sys.stderr)
    return rows


def best_peer(row, key):
    vals = [e[key] for c, e in row["codecs"].items() if e and not peers.is_quillbin(c)]
    return min(vals) if vals else None


def ratio(q, best):
    if q is None or best is None or best == 0:
        return "—"
    return f"{q / best:.2f}×"


def print_row(row, file=sys.stdout):
    print(f"\n{row['name']}", file=file)
    for codec, e in row["codecs"].items():
        if e is None:
            print(f"  {codec:18} cannot carry this data set", file=file)
        else:
            print(f"  {codec:18} pack {fmt_time(e['pack']):>10}  unpack {fmt_time(e['unpack']):>10}"
                  f"  size {fmt_size(e['size']):>9}", file=file)


def explain_row(budget):
    value = datasets.records(2000)
    data = quillbin.pack(value, 1, 0, *peers.COMPACT)
    seconds = timed(lambda d: quillbin.explains(d, 1, 0), data, budget)
    return seconds / (len(data) / 1e6)


def file_rows(budget):
    import pickle

    value = datasets.records()
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "data")

        def q_write(v):
            with open(path, "wb") as f:
                quillbin.packf(f, v, 1, 0, *peers.COMPACT)

        def q_read(_):
            with open(path, "rb") as f:
                return quillbin.unpackf(f.fileno(), 1, 0)[0]

        def p_write(v):
            with open(path, "wb") as f:
                pickle.dump(v, f, protocol=5)

        def p_read(_):
            with open(path, "rb") as f:
                return pickle.load(f)

        out["quillbin packf / unpackf"] = (timed(q_write, value, budget), (q_write(value), timed(q_read, None, budget))[1])
        out["pickle dump / load"] = (timed(p_write, value, budget), (p_write(value), timed(p_read, None, budget))[1])
    return out


def markdown(rows, extra, meta):
    lines = [f"Run of {meta['date']} on {meta['machine']}, CPython {meta['python']}.", ""]
    lines.append("| data set | codec | pack | unpack | size | pack peak | unpack peak |")
    lines.append("|---|---|---:|---:|---:|---:|---:|")
    for row in rows:
        for codec, e in row["codecs"].items():
            if e is None:
                lines.append(f"| {row['name']} | {codec} | cannot carry | | | | |")
                continue
            mem = lambda k: fmt_size(e[k]) if e.get(k) is not None else ""  # noqa: E731
            lines.append(f"| {row['name']} | {codec} | {fmt_time(e['pack'])} | {fmt_time(e['unpack'])} | "
                         f"{fmt_size(e['size'])} | {mem('pack_mem')} | {mem('unpack_mem')} |")
    lines += ["", "Ratios of quillbin to the fastest (smallest) peer per row; at or below 1.00× is ahead:", "",
              "| data set | setting | pack | unpack | size |", "|---|---|---:|---:|---:|"]
    for row in rows:
        for codec, e in row["codecs"].items():
            if not peers.is_quillbin(codec):
                continue
            if e is None:
                lines.append(f"| {row['name']} | {codec[9:]} | — | — | — |")
                continue
            lines.append(f"| {row['name']} | {codec[9:]} | {ratio(e['pack'], best_peer(row, 'pack'))} | "
                         f"{ratio(e['unpack'], best_peer(row, 'unpack'))} | {ratio(e['size'], best_peer(row, 'size'))} |")
    if extra:
        lines += [""] + extra
    return "\n".join(lines) + "\n"


def chart(rows, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 3, figsize=(16, 6), sharey=True)
    names = [r["name"] for r in rows]
    for ax, key, title in zip(axes, ("pack", "unpack", "size"), ("pack time", "unpack time", "size")):
        for i, row in enumerate(rows):
            best = best_peer(row, key)
            for codec, e in row["codecs"].items():
                if e is None or best is None or not peers.is_quillbin(codec):
                    continue
                r = e[key] / best
                ax.barh(i + (0.2 if codec.endswith("fast") else -0.2), r, height=0.4,
                        color="#2a7" if r <= 1 else "#d63", label=codec if i == 0 else None)
        ax.axvline(1.0, color="black", lw=1)
        ax.set_title(f"quillbin {title} / best peer (log)")
        ax.set_xscale("log")
        ax.set_yticks(range(len(names)), names)
    axes[0].invert_yaxis()
    fig.tight_layout()
    fig.savefig(path, dpi=90)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="short timing budget (a smoke run)")
    parser.add_argument("--only", nargs="*", help="data set names to run")
    parser.add_argument("--no-write", action="store_true", help="print only")
    args = parser.parse_args()
    budget = 0.05 if args.quick else 0.6
    names = args.only or list(datasets.ALL)
    rows = run(names, budget)
    extra = []
    try:
        per_mb = explain_row(budget)
        extra.append(f"explains: {fmt_time(per_mb)} per MB of stream (records, compact setting).")
    except NotImplementedError:
        pass
    try:
        for k, (w, r) in file_rows(budget).items():
            extra.append(f"file, records 10k, {k}: write {fmt_time(w)}, read {fmt_time(r)}.")
    except NotImplementedError:
        pass
    meta = {
        "date": dt.date.today().isoformat(),
        "machine": f"{platform.machine()}, {os.cpu_count()} cores, {platform.processor() or 'cpu'}",
        "python": platform.python_version(),
    }
    text = markdown(rows, extra, meta)
    print(text)
    if not args.no_write:
        RESULTS.mkdir(exist_ok=True)
        (RESULTS / "latest.md").write_text(text)
        chart(rows, RESULTS / "latest.png")
        print(f"wrote {RESULTS / 'latest.md'} and {RESULTS / 'latest.png'}")


if __name__ == "__main__":
    main()
