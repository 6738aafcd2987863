"""`quillbin stats`: where the bytes of a file go, and what other settings would make of it."""

from __future__ import annotations

import importlib
import json
import time
from dataclasses import dataclass, field
from typing import IO, Any

import quillbin
import quillbin_streams

from quillbin_cli.progress import Progress
from quillbin_cli.source import Input, Span, UsageError, counter, reader, walk

FLOAT_LIMITS = (0.0, float(2**28 - 1), float(2**51))
STRING_LIMITS = (0, 100, 1000)
KINDS = ("none", "bool", "int", "float", "text", "bytes", "list", "tuple", "set", "dict", "datetime")


def empty_counts() -> dict[str, Any]:
    zero = {"admitted": 0, "refs": 0, "saved": 0}
    return {"values": 0, "max_depth": 0, "forms": {}, "text_raw_bytes": 0, "text_compressed_payload": 0,
            "caches": {"int": dict(zero), "float": dict(zero), "text": dict(zero)}}


def add_counts(total: dict[str, Any], c: quillbin_streams.Counts) -> None:
    total["values"] += c["values"]
    total["max_depth"] = max(total["max_depth"], c["max_depth"])
    for form, (n, b) in c["forms"].items():
        have = total["forms"].setdefault(form, [0, 0])
        have[0] += n
        have[1] += b
    total["text_raw_bytes"] += c["text_raw_bytes"]
    total["text_compressed_payload"] += c["text_compressed_payload"]
    caches = c["caches"]
    for name, cache in (("int", caches["int"]), ("float", caches["float"]), ("text", caches["text"])):
        have = total["caches"][name]
        have["admitted"] += cache["admitted"]
        have["refs"] += cache["refs"]
        have["saved"] += cache["saved"]


def kinds_of(forms: dict[str, list[int]]) -> dict[str, list[int]]:
    """[count, bytes] per kind, in the format's order of kinds."""
    out: dict[str, list[int]] = {}
    for kind in KINDS:
        rows = [v for f, v in forms.items() if f.split("/")[0] == kind]
        if rows:
            out[kind] = [sum(r[0] for r in rows), sum(r[1] for r in rows)]
    return out


def compression(c: dict[str, Any]) -> dict[str, int]:
    texts = c["forms"].get("text/compressed", [0, 0])
    raw, payload = c["text_raw_bytes"], c["text_compressed_payload"]
    return {"texts": texts[0], "stored_bytes": texts[1], "raw_bytes": raw, "payload_bytes": payload,
            "saved": raw - payload}


@dataclass
class Setting:
    float_limit: float
    string_length_limit: int
    bytes: int = 0
    seconds: float = 0.0
    error: str | None = None


@dataclass
class Report:
    path: str
    size: int
    streams: list[tuple[Span, dict[str, Any]]] = field(default_factory=list)
    total: dict[str, Any] = field(default_factory=empty_counts)
    count_seconds: float = 0.0
    read_seconds: float = 0.0
    settings: list[Setting] = field(default_factory=list)


def collect(inp: Input, offset: int | None, max_depth: int, quiet: bool) -> Report:
    """Counts every stream (count_value), then reads every value (read_value) and packs it under
    each compared setting; the three are timed apart."""
    report = Report(inp.path, inp.size)
    count = counter(inp, max_depth)
    with Progress(inp.size, "counting", quiet) as bar:
        t0 = time.perf_counter()
        for span, counts in walk(inp, offset, count, bar.update):
            report.streams.append((span, dict(counts)))
            add_counts(report.total, counts)
        report.count_seconds = time.perf_counter() - t0

    report.settings = [Setting(f, s) for f in FLOAT_LIMITS for s in STRING_LIMITS]
    read = reader(inp, max_depth)
    buf = memoryview(inp.buffer)
    if report.streams:
        # The first call of a process pays one-time costs (lookups, allocator growth): not timed.
        first = report.settings[0]
        quillbin.pack(None, 1, 0, first.float_limit, first.string_length_limit)
    with Progress(inp.size, "packing", quiet) as bar:
        for span, _ in report.streams:
            t0 = time.perf_counter()
            value, _end = read(span.value)
            report.read_seconds += time.perf_counter() - t0
            protocol = buf[span.start] if span.start is not None else 1
            for s in report.settings:
                if s.error is not None:
                    continue
                t0 = time.perf_counter()
                try:
                    s.bytes += len(quillbin.pack(value, protocol, 0, s.float_limit, s.string_length_limit))
                except Exception as e:  # a value this setting cannot write: reported, not fatal
                    s.error = f"{type(e).__name__}: {e}"
                s.seconds += time.perf_counter() - t0
            bar.update(span.end)
    buf.release()
    return report


def _stream_bytes(span: Span) -> int:
    return span.end - (span.start if span.start is not None else span.value)


def _mbps(size: int, seconds: float) -> float | None:
    return size / seconds / 1e6 if seconds > 0 else None


def _speed_text(speed: float) -> str:
    return f"{speed:,.1f} MB/s" if speed >= 10 else f"{speed:.3g} MB/s"


def _limit_text(x: float) -> str:
    return {0.0: "0", float(2**28 - 1): "2**28-1", float(2**51): "2**51"}.get(x, repr(x))


def to_json(r: Report) -> dict[str, Any]:
    streams = []
    for span, c in r.streams:
        streams.append({"index": span.index, "start": span.start, "value": span.value, "end": span.end,
                        "bytes": _stream_bytes(span), **c, "kinds": kinds_of(c["forms"]),
                        "compression": compression(c)})
    stored = sum(_stream_bytes(s) for s, _ in r.streams)
    return {
        "file": r.path,
        "size": r.size,
        "streams": streams,
        "total": {"streams": len(r.streams), "bytes": stored, **r.total, "kinds": kinds_of(r.total["forms"]),
                  "compression": compression(r.total)},
        "timing": {"count_seconds": r.count_seconds, "count_mb_per_s": _mbps(stored, r.count_seconds),
                   "read_seconds": r.read_seconds, "read_mb_per_s": _mbps(stored, r.read_seconds)},
        "settings": [{"float_limit": s.float_limit, "string_length_limit": s.string_length_limit,
                      "bytes": None if s.error else s.bytes, "seconds": s.seconds, "error": s.error}
                     for s in r.settings],
    }


def _block(out: IO[str], title: str, c: dict[str, Any], size: int, streams: int) -> None:
    def pct(b: int) -> str:
        return f"{100.0 * b / size:6.1f}%" if size else "      -"

    out.write(f"{title}: {size:,} bytes, {c['values']:,} values, deepest nesting {c['max_depth']}\n")
    out.write(f"  {'kind / form':<20}{'count':>12}{'bytes':>14}{'share':>8}\n")
    for kind, (n, b) in kinds_of(c["forms"]).items():
        out.write(f"  {kind:<20}{n:>12,}{b:>14,} {pct(b)}\n")
        for form, (fn, fb) in c["forms"].items():
            if form.split("/")[0] == kind:
                out.write(f"    {form:<18}{fn:>12,}{fb:>14,} {pct(fb)}\n")
    out.write(f"  {'protocol bytes':<20}{streams:>12,}{streams:>14,} {pct(streams)}\n")
    comp = compression(c)
    if comp["texts"]:
        out.write(f"  compressed texts: {comp['raw_bytes']:,} bytes of text stored in {comp['stored_bytes']:,} "
                  f"bytes ({comp['payload_bytes']:,} of payload), {comp['saved']:,} bytes saved\n")
    out.write(f"  {'cache':<20}{'admitted':>12}{'references':>14}{'saved':>10}\n")
    for name, cc in c["caches"].items():
        out.write(f"  {name:<20}{cc['admitted']:>12,}{cc['refs']:>14,}{cc['saved']:>10,}\n")


def write_table(r: Report, out: IO[str]) -> None:
    stored = sum(_stream_bytes(s) for s, _ in r.streams)
    n = len(r.streams)
    out.write(f"{r.path}: {n:,} stream{'s' if n != 1 else ''}, {stored:,} bytes\n")
    for label, secs in (("counted", r.count_seconds), ("read", r.read_seconds)):
        speed = _mbps(stored, secs)
        out.write(f"  {label} in {secs * 1e3:.2f} ms" + (f" ({_speed_text(speed)})\n" if speed else "\n"))
    if n > 1:
        for span, c in r.streams:
            out.write("\n")
            start = span.start if span.start is not None else span.value
            _block(out, f"stream {span.index} at {start:,}..{span.end:,}", c, _stream_bytes(span), 1)
    out.write("\n")
    protocol_bytes = sum(1 for s, _ in r.streams if s.start is not None)
    _block(out, "all streams" if n != 1 else "stream 0", r.total, stored, protocol_bytes)
    out.write("\nthe same values re-packed under other settings (quillbin.pack):\n")
    out.write(f"  {'float_limit':<14}{'string_limit':>12}{'bytes':>14}{'vs file':>9}{'pack time':>12}\n")
    # A value named by --offset is compared as a stream: with its protocol byte.
    baseline = stored + (n - protocol_bytes)
    for s in r.settings:
        head = f"  {_limit_text(s.float_limit):<14}{s.string_length_limit:>12}"
        if s.error:
            out.write(f"{head}  cannot write: {s.error}\n")
            continue
        ratio = f"{s.bytes / baseline:8.2f}x" if baseline else "        -"
        out.write(f"{head}{s.bytes:>14,}{ratio}{s.seconds * 1e3:>9.2f} ms\n")


def write_json(r: Report, out: IO[str]) -> None:
    json.dump(to_json(r), out)
    out.write("\n")


def require_matplotlib() -> Any:
    try:
        return importlib.import_module("matplotlib")
    except ImportError:
        raise UsageError("--plot needs matplotlib (pip install 'quillbin[inspect]')") from None


def plot(r: Report, path: str) -> None:
    """Two panels: bytes by form (all streams) and the size under each compared setting."""
    matplotlib = require_matplotlib()
    matplotlib.use("Agg")
    plt: Any = importlib.import_module("matplotlib.pyplot")

    forms = sorted(r.total["forms"].items(), key=lambda kv: kv[1][1])
    fig, (left, right) = plt.subplots(1, 2, figsize=(12, max(4.0, 0.3 * len(forms) + 1.5)))
    left.barh([f for f, _ in forms], [v[1] for _, v in forms], color="tab:blue")
    left.set_xlabel("bytes")
    left.set_title("where the bytes go (by kind / form)")
    stored = sum(_stream_bytes(s) for s, _ in r.streams)
    labels = ["as stored"] + [f"{_limit_text(s.float_limit)} / {s.string_length_limit}" for s in r.settings]
    sizes = [stored] + [0 if s.error else s.bytes for s in r.settings]
    colors = ["tab:gray"] + ["tab:orange"] * len(r.settings)
    right.barh(labels[::-1], sizes[::-1], color=colors[::-1])
    right.set_xlabel("bytes")
    right.set_title("re-packed: float_limit / string_length_limit")
    fig.suptitle(f"{r.path}: {len(r.streams)} streams, {stored:,} bytes")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
