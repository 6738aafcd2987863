"""Moves 100k records between the workers of a local Dask cluster (scatter to one worker, a
map on the other, gather), once with Dask's default families and once with quillbin first.

Run with `./dev python bench/dask_bench.py [--rounds N] [--no-write]`; writes
bench/results/dask.md.
"""

from __future__ import annotations

import argparse
import datetime
import os
import platform
import resource
import statistics
import time
from typing import Any

import dask
import distributed
from distributed import Client, LocalCluster

import quillbin_dask

RECORDS = 100_000
PARTS = 10
OUT = os.path.join(os.path.dirname(__file__), "results", "dask.md")


def make_records() -> list[list[dict[str, Any]]]:
    zone = datetime.timezone(datetime.timedelta(hours=2))
    rows = [
        {
            "id": i,
            "name": f"user-{i % 5000}",
            "score": (i % 1000) / 8,
            "tags": ("a", "b") if i % 3 else ("c",),
            "at": datetime.datetime(2024, 1, 1, tzinfo=zone) + datetime.timedelta(seconds=i),
        }
        for i in range(RECORDS)
    ]
    return [rows[p::PARTS] for p in range(PARTS)]


def bump(part: list[dict[str, Any]]) -> list[dict[str, Any]]:
    return [{**r, "score": r["score"] + 1} for r in part]


def set_transfers(dask_worker: Any, names: list[str] | None) -> None:
    if names is None:
        dask_worker.rpc.serializers = dask_worker.rpc.deserializers = None
    else:
        quillbin_dask.set_transfer_families(dask_worker, names)


def peak_rss_kib() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def sent_bytes(dask_worker: Any) -> int:
    return sum(e["compressed"] for e in dask_worker.transfer_outgoing_log)


def one_run(cluster: LocalCluster, setting: str, parts: list[list[dict[str, Any]]]) -> dict[str, float]:
    fams = None if setting == "default" else quillbin_dask.FALLBACK
    read = None if setting == "default" else quillbin_dask.FALLBACK_READ
    with Client(cluster, serializers=fams, deserializers=read) as client:
        client.restart()  # fresh worker processes: peak memory and logs of this run only
        client.run(set_transfers, names=fams)
        a, b = sorted(client.scheduler_info()["workers"])
        t0 = time.perf_counter()
        futures = client.scatter(parts, workers=[a])
        mapped = client.map(bump, futures, workers=[b], pure=False)
        out = client.gather(mapped)
        wall = time.perf_counter() - t0
        assert sum(len(p) for p in out) == RECORDS and out[0][0]["score"] == parts[0][0]["score"] + 1
        sent = sum(client.run(sent_bytes).values())
        peak = max(client.run(peak_rss_kib).values())
        return {"wall": wall, "sent": sent, "peak": peak * 1024}


def frame_read_times() -> dict[str, float]:
    """Reading one frame as Dask hands it over (a memoryview) from a list of 10k records:
    in place with quillbin_streams.read_value, or copied to bytes first for quillbin.unpack.
    Best of 20, seconds."""
    import timeit

    import quillbin
    from quillbin_streams import read_value

    frame = memoryview(bytearray(quillbin_dask.dumps(make_records()[0])[1][0]))
    return {
        "read_value(memoryview)": min(timeit.repeat(lambda: read_value(frame, 1, 0), number=1, repeat=20)),
        "unpack(bytes(memoryview))": min(
            timeit.repeat(lambda: quillbin.unpack(bytes(frame), 1, 0), number=1, repeat=20)
        ),
        "frame size": float(len(frame)),
    }


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--no-write", action="store_true")
    args = ap.parse_args()
    parts = make_records()
    results: dict[str, list[dict[str, float]]] = {"default": [], "quillbin first": []}
    load = os.getloadavg()
    with dask.config.set({"distributed.comm.timeouts.connect": "60s"}):
        with LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
            dashboard_address=None, preload=["quillbin_dask"],
            # No dashboard; the HTTP server Dask starts anyway takes a free loopback port.
            scheduler_kwargs={"preload": ["quillbin_dask"], "dashboard": False, "dashboard_address": "127.0.0.1:0"},
        ) as cluster:
            for _ in range(args.rounds):
                for setting in results:  # interleaved, so machine load hits both alike
                    results[setting].append(one_run(cluster, setting, parts))
    lines = [
        "# Dask: 100k records between workers",
        "",
        f"Run of {time.strftime('%Y-%m-%d %H:%M')} on {platform.machine()}, {os.cpu_count()} cores, "
        f"CPython {platform.python_version()}, distributed {distributed.__version__}; load average "
        f"{load[0]:.1f} / {load[1]:.1f} / {load[2]:.1f} at the start.",
        "",
        f"{RECORDS} records (id, name, score, tags tuple, aware datetime) in {PARTS} lists, scattered "
        "to worker A, mapped on worker B (every list moves A to B), gathered from B. LocalCluster of "
        "2 worker processes, 1 thread each. Medians over "
        f"{args.rounds} interleaved rounds, each on freshly restarted workers.",
        "",
        "- default: `Client()` and Dask's default families between workers (dask, pickle).",
        "- quillbin first: `Client(serializers=FALLBACK, deserializers=FALLBACK_READ)`, workers "
        "preloaded with `quillbin.transfers` at its default (`FALLBACK`).",
        "",
        "Bytes sent: the bytes worker comms wrote for data requests (`transfer_outgoing_log`, "
        "field `compressed`): the transfer A to B and the gather from B. Peak memory: the larger "
        "of the two workers' peak resident size.",
        "",
        "| setting | wall time | bytes sent by workers | peak worker memory |",
        "|---|---:|---:|---:|",
    ]
    for setting, runs in results.items():
        wall = statistics.median(r["wall"] for r in runs)
        sent = statistics.median(r["sent"] for r in runs)
        peak = statistics.median(r["peak"] for r in runs)
        lines.append(f"| {setting} | {wall:.2f} s | {sent / 1e6:.2f} MB | {peak / 2**20:.0f} MiB |")
    reads = frame_read_times()
    lines += [
        "",
        f"Reading one frame of 10k records ({reads.pop('frame size') / 1e3:.0f} kB) as Dask hands it "
        "over, a memoryview (best of 20):",
        "",
        "| reader | time |",
        "|---|---:|",
    ]
    lines += [f"| `{name}` | {t * 1e3:.2f} ms |" for name, t in reads.items()]
    text = "\n".join(lines) + "\n"
    print(text)
    if not args.no_write:
        os.makedirs(os.path.dirname(OUT), exist_ok=True)
        with open(OUT, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
