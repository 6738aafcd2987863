"""`./dev bench`: quillbin beside the serializers users pick today.

Same process, same data, warmed up. The codecs of a row are timed interleaved: ROUNDS rounds,
each running every codec (and side) once, in an order shuffled with a fixed seed, so that noise
and the interpreter's memory state fall on all of them alike; a figure is the median over the
rounds of one codec's time per call. A peer that
cannot carry a data set (raises, or gives back a value that differs in type, value or time
zone) is shown as such: one that gives back an equal value that lost detail (a zone become
UTC) is still timed, marked lossy, and left out of the "fastest peer" figures.

Peak memory (large rows) is measured in a fresh process per codec and side, so that no memory
freed by an earlier measurement is counted again: the extra resident memory of one call over
what the process held just before, result included. The codec has first made one call of the
same side on a small value of the row's kind (a hundred items), so that what a first call of
a process pays once (code pages of the codec faulted in, its allocator set up: about 0.4 MB for
quillbin, less for codecs built into the interpreter) is not counted as the row's.

Writes bench/results/latest.md and bench/results/latest.png; a full run also puts its figures
into README's Performance section."""

import argparse
import ctypes
import datetime as dt
import gc
import os
import pathlib
import platform
import random
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).parent))

import datasets  # noqa: E402
import peers  # noqa: E402
import quillbin  # noqa: E402

RESULTS = pathlib.Path(__file__).parent / "results"
QUICK_RESULTS = pathlib.Path(__file__).parent.parent / "build" / "bench-quick"
ROUNDS = 15
ROUND_SECONDS = 0.004  # a round of one codec: enough calls to take about this long
ORDER_SEED = 20261216


# --- measuring ---------------------------------------------------------------------------

class Timing:
    """How long the interleaved measurements run: ROUNDS rounds of about ROUND_SECONDS per entry."""

    def __init__(self, rounds=ROUNDS, round_seconds=ROUND_SECONDS):
        self.rounds, self.round_seconds = rounds, round_seconds


def interleaved(entries, timing):
    """Median seconds per call of each entry, by key. `entries` maps a key to (fn, arg).

    Every round runs each entry once (an inner loop of as many calls as fit in about
    `timing.round_seconds`), in an order shuffled per round with a fixed seed."""
    keys = list(entries)
    inner = {}
    for key in keys:
        fn, arg = entries[key]
        fn(arg)  # warm up
        t0 = time.perf_counter()
        fn(arg)
        one = max(time.perf_counter() - t0, 1e-7)
        inner[key] = max(1, int(timing.round_seconds / one))
    samples = {key: [] for key in keys}
    rng = random.Random(ORDER_SEED)
    order = keys[:]
    for _ in range(timing.rounds):
        rng.shuffle(order)
        for key in order:
            fn, arg = entries[key]
            n = inner[key]
            gc.disable()
            t0 = time.perf_counter()
            for _ in range(n):
                fn(arg)
            elapsed = time.perf_counter() - t0
            gc.enable()
            samples[key].append(elapsed / n)
    return {key: statistics.median(s) for key, s in samples.items()}


def same(a, b):
    """Equal, of the same types throughout, and datetimes in the same zone."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(v, b[k]) for k, v in a.items())
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dt.datetime):
        return a == b and a.utcoffset() == b.utcoffset() and a.tzname() == b.tzname()
    return a == b


def fidelity(back, value):
    """None when `back` is `value` carried faithfully, else why not."""
    if same(back, value):
        return None
    if back == value:
        return "lossy"
    return "gives back a different value"


def check(dumps, loads, value):
    """(verdict, data): verdict None (faithful), "lossy", or why the codec cannot carry it."""
    try:
        data = dumps(value)
        return fidelity(loads(data), value), data
    except Exception as e:  # noqa: BLE001 - any failure means the codec cannot carry the data set
        return f"raises {type(e).__name__}", None


def _status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    return None


def mem_probe(name, codec_name, side, path):
    """Child side of the peak memory measurement; prints the extra peak in bytes."""
    codec = peers.peers()[codec_name]
    make = datasets.ALL[name]
    # The same kind of value, a hundred items long (every large row's maker takes its length
    # first), made without making the large one in this process.
    small = make(100)
    if side == "pack":
        arg, fn, small_arg = make(), codec.dumps, small
    else:
        arg, fn, small_arg = pathlib.Path(path).read_bytes(), codec.loads, codec.dumps(small)
    fn(small_arg)  # the first call's one-time costs, before the measured call
    del small, small_arg
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)  # hand freed heap pages back first
    except (OSError, AttributeError):
        pass
    before = _status("VmRSS:")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the high-water mark restarts from the current resident size
    result = fn(arg)
    peak = _status("VmHWM:")
    del result
    print(max(0, peak - before))


def peak_memory(name, codec_name, side, path):
    """Extra peak resident memory of one call, measured in a fresh process; None if unknown."""
    cmd = [sys.executable, __file__, "--mem-probe", name, codec_name, side, path]
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, check=True, timeout=300)
        return int(out.stdout.split()[-1])
    except (subprocess.SubprocessError, ValueError, IndexError):
        return None


# --- the runs ----------------------------------------------------------------------------

def run_memory(names, timing, tmp, memory):
    codecs = peers.peers()
    rows = []
    for name in names:
        value = datasets.ALL[name]()
        row = {"name": name, "codecs": {}}
        streams, entries = {}, {}
        for cname, codec in codecs.items():
            verdict, data = check(codec.dumps, codec.loads, value)
            if verdict not in (None, "lossy"):
                row["codecs"][cname] = {"cannot": verdict}
                continue
            row["codecs"][cname] = {"size": len(data), "lossy": verdict == "lossy"}
            streams[cname] = data
            entries[cname, "pack"] = (codec.dumps, value)
            entries[cname, "unpack"] = (codec.loads, data)
        for (cname, side), seconds in interleaved(entries, timing).items():
            row["codecs"][cname][side] = seconds
        if memory and name in datasets.LARGE:
            path = os.path.join(tmp, "stream")
            for cname, data in streams.items():
                pathlib.Path(path).write_bytes(data)
                row["codecs"][cname]["pack_mem"] = peak_memory(name, cname, "pack", path)
                row["codecs"][cname]["unpack_mem"] = peak_memory(name, cname, "unpack", path)
        del streams, entries
        rows.append(row)
        print_row(row, ("pack", "unpack", "size"), file=sys.stderr)
    return rows


def run_files(names, timing, tmp):
    codecs = peers.peers()
    rows = []
    for name in names:
        value = datasets.ALL[name]()
        row = {"name": name, "codecs": {}}
        entries = {}
        for i, (cname, codec) in enumerate(codecs.items()):
            # A file per codec: its reads, interleaved with the others' writes, find its own stream.
            path = os.path.join(tmp, f"data-{i}")

            def write(v, codec=codec, path=path):
                codec.write(v, path)

            def read(_, codec=codec, path=path):
                return codec.read(path)

            verdict, _ = check(write, read, value)
            if verdict not in (None, "lossy"):
                row["codecs"][cname] = {"cannot": verdict}
                continue
            write(value)
            row["codecs"][cname] = {"size": os.path.getsize(path), "lossy": verdict == "lossy"}
            entries[cname, "write"] = (write, value)
            entries[cname, "read"] = (read, None)
        for (cname, side), seconds in interleaved(entries, timing).items():
            row["codecs"][cname][side] = seconds
        rows.append(row)
        print_row(row, ("write", "read"), file=sys.stderr)
    return rows


def run_explains(names, timing):
    rows = []
    for name in names:
        data = quillbin.pack(datasets.ALL[name](), 1, 0, *peers.COMPACT)
        try:
            seconds = interleaved({"explains": (lambda d: quillbin.explains(d, 1, 0), data)}, timing)["explains"]
        except NotImplementedError:
            return []
        rows.append({"name": name, "stream": len(data), "time": seconds, "per_mb": seconds / (len(data) / 1e6)})
        print(f"explains {name}: {fmt_time(seconds)}, {fmt_time(rows[-1]['per_mb'])} per MB", file=sys.stderr)
    return rows


# --- reporting ---------------------------------------------------------------------------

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


FORMAT = {"pack": fmt_time, "unpack": fmt_time, "write": fmt_time, "read": fmt_time,
          "size": fmt_size, "pack_mem": fmt_size, "unpack_mem": fmt_size}


def best_peer(row, key):
    """(value, codec) of the best faithful peer for `key`, or (None, None)."""
    found = [(e[key], c) for c, e in row["codecs"].items()
             if "cannot" not in e and not e["lossy"] and not peers.is_quillbin(c) and e.get(key) is not None]
    return min(found) if found else (None, None)


def ratio(value, best):
    if value is None or best is None:
        return "—"
    if best == 0:
        return "0 B peer" if value else "1.00×"
    return f"{value / best:.2f}×"


def print_row(row, keys, file=sys.stdout):
    print(f"\n{row['name']}", file=file)
    for codec, e in row["codecs"].items():
        if "cannot" in e:
            print(f"  {codec:18} cannot carry this data set ({e['cannot']})", file=file)
            continue
        figures = "  ".join(f"{k} {FORMAT[k](e.get(k)):>10}" for k in keys)
        print(f"  {codec:18} {figures}{'  (lossy)' if e['lossy'] else ''}", file=file)


def codec_table(rows, keys, headers):
    lines = ["| data set | codec | " + " | ".join(headers) + " |", "|---|---|" + "---:|" * len(keys)]
    for row in rows:
        for codec, e in row["codecs"].items():
            if "cannot" in e:
                lines.append(f"| {row['name']} | {codec} | cannot carry: {e['cannot']} |" + " |" * (len(keys) - 1))
                continue
            label = f"{codec} (lossy)" if e["lossy"] else codec
            cells = " | ".join(FORMAT[k](e[k]) if e.get(k) is not None else "" for k in keys)
            lines.append(f"| {row['name']} | {label} | {cells} |")
    return lines


def ratio_table(rows, keys, headers):
    lines = ["| data set | setting | " + " | ".join(headers) + " |", "|---|---|" + "---:|" * len(keys)]
    for row in rows:
        for codec, e in row["codecs"].items():
            if not peers.is_quillbin(codec):
                continue
            setting = codec.split()[-1]
            if "cannot" in e:
                lines.append(f"| {row['name']} | {setting} | cannot carry |" + " |" * (len(keys) - 1))
                continue
            cells = []
            for k in keys:
                best, who = best_peer(row, k)
                cells.append("" if e.get(k) is None and best is None else f"{ratio(e.get(k), best)} ({who})")
            lines.append(f"| {row['name']} | {setting} | " + " | ".join(cells) + " |")
    return lines


def markdown(memory_rows, file_rows, explain_rows, meta, readme=False):
    """The results as markdown: for results/latest.md, or (`readme`) for README's Performance
    section, with the chart, smaller headings and the every-codec tables folded away."""
    h = "####" if readme else "###"

    def folded(title, table):
        if readme:
            return [f"<details><summary>{title}</summary>", ""] + table + ["", "</details>"]
        return [f"{h} {title}", ""] + table

    pinned = ""
    if meta["processors"]:
        chosen = min(meta["processors"], key=meta["processors"].get)
        loops = ", ".join(f"{cpu}: {fmt_time(t)}" for cpu, t in sorted(meta["processors"].items()))
        pinned = (f" Every timing ran on processor {chosen}, the fastest at a calibration loop "
                  f"(by processor: {loops}).")
    lines = [f"Run of {meta['date']} on {meta['machine']}; CPython {meta['python']}; "
             f"load average {meta['load']} at the start.{pinned}", "",
             "quillbin compact: float_limit 268435455.0, string_length_limit 100; "
             "quillbin fast: float_limit 0.0, string_length_limit 0. Times are medians over "
             f"{meta['rounds']} rounds, each running every codec of the row once in a shuffled order; "
             "a peak is the extra resident memory of one call in a fresh process, after one call "
             "on a hundred items of the row's kind (one-time costs of a first call left out).", ""]
    if readme:
        lines += ["![quillbin against the fastest peer per row](bench/results/latest.png)", ""]
    lines += [f"{h} quillbin against the fastest faithful peer", "",
              "Ratio of quillbin to the best peer of the row (the peer in parentheses); at or below "
              "1.00× quillbin is ahead. Lossy peers are left out.", ""]
    lines += ratio_table(memory_rows, ("pack", "unpack", "size", "pack_mem", "unpack_mem"),
                         ("pack", "unpack", "size", "pack peak", "unpack peak"))
    lines += [""]
    lines += folded("In memory: every codec",
                    codec_table(memory_rows, ("pack", "unpack", "size", "pack_mem", "unpack_mem"),
                                ("pack", "unpack", "size", "pack peak", "unpack peak")))
    if file_rows:
        lines += ["", f"{h} Files: `packf` / `unpackf` against the peers writing and reading the same file", "",
                  "Write: open the file, write the whole stream, close. Read: open, read the value back, close. "
                  "quillbin reads through its descriptor interface (a mapping of the file).", ""]
        lines += ratio_table(file_rows, ("write", "read"), ("write", "read"))
        lines += [""]
        lines += folded("Files: every codec", codec_table(file_rows, ("write", "read", "size"), ("write", "read", "size")))
    if explain_rows:
        lines += ["", f"{h} `explains`", "", "Trace of the compact stream of each data set.", "",
                  "| data set | stream | time | per MB of stream |", "|---|---:|---:|---:|"]
        lines += [f"| {r['name']} | {fmt_size(r['stream'])} | {fmt_time(r['time'])} | {fmt_time(r['per_mb'])} |"
                  for r in explain_rows]
    return "\n".join(lines) + "\n"


README = pathlib.Path(__file__).parent.parent / "README.md"
README_START = "<!-- bench results: written by ./dev bench -->"
README_END = "<!-- end of bench results -->"


def update_readme(text):
    """Puts `text` between README's two bench markers; False when README lacks them."""
    readme = README.read_text()
    start, end = readme.find(README_START), readme.find(README_END)
    if start < 0 or end < start:
        return False
    README.write_text(readme[:start + len(README_START)] + "\n\n" + text + "\n" + readme[end:])
    return True


def chart(memory_rows, file_rows, path):
    import matplotlib.pyplot as plt

    panels = [(memory_rows, "pack", "pack time"), (memory_rows, "unpack", "unpack time"),
              (memory_rows, "size", "encoded size")]
    if file_rows:
        panels += [(file_rows, "write", "file write (packf)"), (file_rows, "read", "file read (unpackf)")]
    panels.append((memory_rows, "unpack_mem", "unpack peak memory"))
    cols = 3
    fig, axes = plt.subplots((len(panels) + cols - 1) // cols, cols, figsize=(17, 11), squeeze=False)
    for ax, (rows, key, title) in zip(axes.flat, panels):
        names = [r["name"] for r in rows]
        for i, row in enumerate(rows):
            best, _ = best_peer(row, key)
            for codec, e in row["codecs"].items():
                if not peers.is_quillbin(codec) or "cannot" in e or not best or e.get(key) is None:
                    continue
                r = e[key] / best
                fast = codec.endswith("fast")
                ax.barh(i + (0.2 if fast else -0.2), r, height=0.4, color="#2a7" if r <= 1 else "#d63",
                        hatch="//" if fast else None, edgecolor="white")
        ax.axvline(1.0, color="black", lw=1)
        ax.set_title(f"quillbin {title} / best peer")
        ax.set_xscale("log")
        ax.set_yticks(range(len(names)), names)
        ax.invert_yaxis()
    for ax in list(axes.flat)[len(panels):]:
        ax.axis("off")
    fig.suptitle("quillbin against the fastest faithful peer per row (left of the line: ahead; "
                 "plain bars: compact setting, hatched: fast setting)")
    fig.tight_layout()
    fig.savefig(path, dpi=80)


def pin_to_fastest_processor():
    """Pins this process, for all its timings, to the processor that runs a short calibration
    loop fastest. Every codec of a row is then timed on the same processor: a process left to
    move between processors of unequal speed (seen on a host whose two virtual processors ran
    the same Python loop 2x apart) timed each codec on whichever it happened to be on.
    Returns the calibration times by processor (the chosen one has the least); empty where
    the affinity cannot be set."""
    try:
        allowed = sorted(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return {}

    def loop():
        total = 0
        for i in range(100_000):
            total += i * i
        return total

    seconds = {}
    for cpu in allowed:
        os.sched_setaffinity(0, {cpu})
        best = float("inf")
        for _ in range(7):
            t0 = time.perf_counter()
            loop()
            best = min(best, time.perf_counter() - t0)
        seconds[cpu] = best
    chosen = min(seconds, key=seconds.get)
    os.sched_setaffinity(0, {chosen})
    return seconds


def machine():
    model = platform.processor() or "cpu"
    try:
        with open("/proc/cpuinfo") as f:
            model = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    mem = ""
    try:
        mem = f", {_meminfo_total() / 2**30:.0f} GiB"
    except (OSError, ValueError):
        pass
    return f"{model} ({platform.machine()}, {os.cpu_count()} cores{mem}), {platform.system()} {platform.release()}"


def _meminfo_total():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                return int(line.split()[1]) * 1024
    raise ValueError


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--mem-probe":
        mem_probe(*sys.argv[2:6])
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true",
                        help="few short rounds, no memory probes; results go to build/bench-quick (a smoke run)")
    parser.add_argument("--rounds", type=int, help=f"timing rounds per row (default {ROUNDS}, quick 3)")
    parser.add_argument("--only", nargs="*", help="data set names to run")
    parser.add_argument("--no-write", action="store_true", help="print only")
    args = parser.parse_args()
    if args.quick:
        timing = Timing(args.rounds or 3, ROUND_SECONDS / 4)
    else:
        timing = Timing(args.rounds or ROUNDS)
    if timing.rounds < 1:
        parser.error("--rounds must be at least 1")
    names = args.only or list(datasets.ALL)
    unknown = [n for n in names if n not in datasets.ALL]
    if unknown:
        parser.error(f"unknown data sets {unknown}; known: {list(datasets.ALL)}")
    calibration = pin_to_fastest_processor()
    meta = {
        "processors": calibration,
        "date": dt.datetime.now().strftime("%Y-%m-%d %H:%M"),
        "machine": machine(),
        "python": platform.python_version(),
        "load": " / ".join(f"{x:.1f}" for x in os.getloadavg()),
        "rounds": timing.rounds,
    }
    with tempfile.TemporaryDirectory() as tmp:
        memory_rows = run_memory(names, timing, tmp, memory=not args.quick)
        file_rows = run_files([n for n in names if n in datasets.FILE_ROWS], timing, tmp)
    explain_rows = run_explains([n for n in names if n in datasets.EXPLAIN_ROWS], timing)
    text = markdown(memory_rows, file_rows, explain_rows, meta)
    print(text)
    if not args.no_write:
        # A smoke run exercises the writers without replacing the committed figures.
        out = QUICK_RESULTS if args.quick else RESULTS
        out.mkdir(parents=True, exist_ok=True)
        (out / "latest.md").write_text(text)
        chart(memory_rows, file_rows, out / "latest.png")
        print(f"wrote {out / 'latest.md'} and {out / 'latest.png'}")
        # A partial or smoke run does not stand for the project's figures.
        if not args.quick and not args.only:
            if update_readme(markdown(memory_rows, file_rows, explain_rows, meta, readme=True)):
                print(f"updated the figures in {README}")


if __name__ == "__main__":
    main()
