"""Walks on small native stacks. Every walk recurses once per nesting level; where the calling
thread's stack allows fewer than 3000 levels, the call fails with its usual depth failure naming
the limit in force (or, for the encoder, its usual ValueError) instead of running off the end of
the stack. Each probe below runs in a child process, on a small thread stack or on a main thread
with a small stack limit, and reports what it saw; the same probes on an ordinary main thread
see the 3000 ceiling exactly as before."""

import datetime as dt
import io
import json
import os
import re
import resource
import subprocess
import sys
import tempfile
import threading

import pytest

import quillbin

CEILING = 3000
KIB = 1024
TESTS = os.path.dirname(os.path.abspath(__file__))

# --- streams and values ----------------------------------------------------------------------

ZONE = "Europe/Paris"
# A datetime with a named zone: building it looks the zone up, Python code in the first call.
ZONE_LEAF = b"\x1d\x03" + bytes([40 + len(ZONE)]) + ZONE.encode()


def lists(depth, leaf=b"\x00"):
    """One-element lists nested so that `leaf` sits at nesting level `depth`."""
    return b"\x51" * (depth - 1) + leaf


def dicts(depth):
    """Dicts of one pair nested in their values, None at level `depth`."""
    return b"\x11\x01\x00" * (depth - 1) + b"\x00"


def records(depth, leaf=b"\x00"):
    """Dicts of six one-letter text keys nested in their last value, `leaf` at level `depth`:
    dicts that grow as their pairs go in."""
    return (b"\x11\x06" + b"".join(b"\x29" + bytes([c]) + b"\x00" for c in b"abcde") + b"\x29f") * (depth - 1) + leaf


def hashed(depth):
    """A set holding counted one-element tuples, None at level `depth`: converting it hashes the
    nested tuples all the way down."""
    return b"\x10\x01" + b"\x0f\x01" * (depth - 2) + b"\x00"


# A datetime whose timestamp is again a datetime, 5000 times: the depth never grows, the native
# recursion does. The same through the offset part of datetimes with a fixed offset.
DATETIME_CHAIN = b"\x1b" * 5000 + b"\x03"
OFFSET_CHAIN = b"\x1c\x03" * 5000 + b"\x09"


def nested(depth, leaf=None, make=lambda inner: [inner]):
    value = leaf
    for _ in range(depth - 1):
        value = make(value)
    return value


class PythonZone(dt.tzinfo):
    """A tzinfo written in Python: packing a datetime with it runs its methods."""

    calls = 0

    def utcoffset(self, when):
        PythonZone.calls += 1
        return dt.timedelta(hours=2)

    def dst(self, when):
        return dt.timedelta(0)


class Collect:
    """A binary file-like object whose write() is Python code."""

    def __init__(self):
        self.chunks = []

    def write(self, chunk):
        self.chunks.append(bytes(chunk))
        return len(chunk)

    def flush(self):
        pass

    def text(self):
        return b"".join(self.chunks).decode()


DEPTH_FAILURE = re.compile(r"\[DEPTH\] Nesting depth exceeded maximum of (\d+)")
TRACE_FAILURE = re.compile(r"\[ERROR\] Parsing stopped: Nesting depth (\d+) exceeded maximum of (\d+) at offset (\d+)")

# --- probes: each runs every case of one function and reports what it saw ---------------------


def failure(call):
    try:
        call()
    except ValueError as err:
        return str(err)
    return "no failure"


def unpack_probe():
    def unpack(data, max_depth=0):
        return quillbin.unpack(data, 0, max_depth)

    seen = {"lists": failure(lambda: unpack(lists(CEILING + 1)))}
    limit = int(DEPTH_FAILURE.fullmatch(seen["lists"]).group(1))
    seen.update(
        limit=limit,
        dicts=failure(lambda: unpack(dicts(CEILING + 1))),
        chain=failure(lambda: unpack(DATETIME_CHAIN)),
        offsets=failure(lambda: unpack(OFFSET_CHAIN)),
        caller=failure(lambda: unpack(lists(CEILING + 1), 20)),
        past=failure(lambda: unpack(lists(limit + 1))),
    )
    if limit >= 2:
        # A zone lookup (Python code) at the deepest level allowed, and tuples nested down to
        # it hashed as a set member.
        value, end = unpack(lists(limit, ZONE_LEAF))
        for _ in range(limit - 1):
            value = value[0]
        seen["deepest"] = [end, str(value.tzinfo)]
        value, end = unpack(hashed(limit))
        seen["hashed"] = end
        value, end = unpack(records(limit, ZONE_LEAF))
        for _ in range(limit - 1):
            value = value["f"]
        seen["records"] = [end, str(value.tzinfo)]
    return seen


def explains_probe():
    def last(data):
        return quillbin.explains(data, 0, 0).splitlines()[-1]

    return trace_probe(last)


def explain_probe():
    def last(data):
        with tempfile.TemporaryFile() as f:
            f.write(data)
            f.flush()
            out = Collect()
            quillbin.explain(f.fileno(), out, 0, 0)
        return out.text().splitlines()[-1]

    return trace_probe(last)


def trace_probe(last):
    seen = {"lists": last(lists(CEILING + 1))}
    limit = int(TRACE_FAILURE.fullmatch(seen["lists"]).group(2))
    seen.update(limit=limit, dicts=last(dicts(CEILING + 1)), chain=last(DATETIME_CHAIN),
                offsets=last(OFFSET_CHAIN))
    if limit >= 1:
        seen["deepest"] = last(lists(limit))
    return seen


def in_dicts(inner):
    return {"k": inner}


def encoder_probe(write, leaf):
    """The encoder reports no number: the deepest value that `write` accepts is searched for;
    then dicts, whose level costs the encoder most stack, are written that deep with `leaf` at
    the bottom."""

    def accepts(depth):
        try:
            write(nested(depth))
        except ValueError as err:
            assert str(err) == "Depth exceeded maximum"
            return False
        return True

    seen = {
        "lists": failure(lambda: write(nested(CEILING + 1))),
        "dicts": failure(lambda: write(nested(CEILING + 1, make=in_dicts))),
    }
    low, high = 0, CEILING  # accepts(low) or low == 0; not accepts(high + 1)
    while low < high:
        middle = (low + high + 1) // 2
        if accepts(middle):
            low = middle
        else:
            high = middle - 1
    seen["limit"] = low
    if low >= 1:
        seen["deepest"] = write(nested(low, leaf, make=in_dicts))
    return seen


def pack_probe():
    def write(value):
        return quillbin.pack(value, 1, 0, 0.0, 0).hex()

    # A tzinfo's methods run at the deepest level.
    seen = encoder_probe(write, dt.datetime(2026, 5, 1, 12, tzinfo=PythonZone()))
    seen["tzinfo_calls"] = PythonZone.calls
    return seen


def packf_probe():
    def write(value):
        out = Collect()
        quillbin.packf(out, value, 1, 0, 0.0, 0)
        return b"".join(out.chunks).hex()

    # A leaf larger than the writer's buffer: write() runs at the deepest level.
    return encoder_probe(write, b"x" * 20_000)


PROBES = [unpack_probe, explains_probe, explain_probe, pack_probe, packf_probe]

# --- running a probe --------------------------------------------------------------------------


def on_stack(probe, thread_kib):
    """Runs the probe on a new thread of `thread_kib` KiB, or on this thread for None."""
    if thread_kib is None:
        return probe()
    seen = []
    old = threading.stack_size(thread_kib * KIB)
    try:
        thread = threading.Thread(target=lambda: seen.append(probe()))
        thread.start()
        thread.join()
    finally:
        threading.stack_size(old)
    assert seen, "the probe raised"
    return seen[0]


def in_child(probe, thread_kib=None, main_kib=None):
    """Runs the probe in a fresh interpreter: on a thread of `thread_kib` KiB, or on the main
    thread under a stack limit of `main_kib` KiB (set before exec, as the main thread's stack
    takes its size from the limit it starts with). The environment is passed through, so that
    under the sanitized build the child runs with the sanitizer too."""
    source = (
        f"import json, sys\nsys.path.insert(0, {TESTS!r})\nimport test_hostile_stack as t\n"
        f"print(json.dumps(t.on_stack(t.{probe.__name__}, {thread_kib!r})))\n"
    )

    def limit_stack():
        if main_kib is not None:
            hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
            resource.setrlimit(resource.RLIMIT_STACK, (main_kib * KIB, hard))
        # Processor time, not elapsed time, bounds a spinning child: a busy machine does not
        # use it up sooner. The elapsed-time limit only catches a child blocked for good.
        hard = resource.getrlimit(resource.RLIMIT_CPU)[1]
        resource.setrlimit(resource.RLIMIT_CPU, (300 if hard == resource.RLIM_INFINITY else min(300, hard), hard))

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, env=env,
                         preexec_fn=limit_stack, timeout=1200)
    assert out.returncode == 0, f"exit {out.returncode}: {out.stderr[-3000:]}"
    return json.loads(out.stdout)


# --- what every probe must have seen, whatever the limit -------------------------------------


def check(probe, seen):
    limit = seen["limit"]
    if probe is unpack_probe:
        named = f"[DEPTH] Nesting depth exceeded maximum of {limit}"
        assert [seen[k] for k in ("lists", "dicts", "chain", "offsets", "past")] == [named] * 5
        # The caller's own limit still wins where it is smaller.
        assert seen["caller"] == f"[DEPTH] Nesting depth exceeded maximum of {min(20, limit)}"
        if limit >= 2:
            assert seen["deepest"] == [limit + len(ZONE_LEAF) - 1, ZONE]
            assert seen["hashed"] == 2 * limit - 1
            assert seen["records"] == [len(records(limit, ZONE_LEAF)), ZONE]
    elif probe in (explains_probe, explain_probe):
        stop = "[ERROR] Parsing stopped: Nesting depth {} exceeded maximum of {} at offset {}"
        # Where the first value too deep lies: the dicts' innermost key, the chains' open
        # parts; with no level allowed, the value at offset 0 itself.
        at = (limit, 3 * limit - 1, limit + 1, 2 * limit + 1) if limit else (0, 0, 0, 0)
        names = ("lists", "dicts", "chain", "offsets")
        assert [seen[k] for k in names] == [stop.format(limit + 1, limit, offset) for offset in at]
        if limit >= 1:
            assert seen["deepest"] == f"Parsing stopped at offset {limit}"
    else:
        assert seen["lists"] == seen["dicts"] == "Depth exceeded maximum"
        if limit >= 1:
            leaf = dt.datetime(2026, 5, 1, 12, tzinfo=PythonZone()) if probe is pack_probe else b"x" * 20_000
            assert bytes.fromhex(seen["deepest"]) == quillbin.pack(nested(limit, leaf, make=in_dicts), 1, 0, 0.0, 0)
            assert probe is packf_probe or seen["tzinfo_calls"] > 0


# --- the tests -------------------------------------------------------------------------------


@pytest.mark.parametrize("probe", PROBES, ids=lambda p: p.__name__)
@pytest.mark.parametrize("kib", [128, 256, 512])
def test_small_thread_stacks_stop_at_a_named_limit(probe, kib):
    # musl's default thread stack is 128 KiB; none of these allows 3000 levels to any walk.
    seen = in_child(probe, thread_kib=kib)
    assert seen["limit"] < CEILING
    check(probe, seen)


@pytest.mark.parametrize("probe", PROBES, ids=lambda p: p.__name__)
def test_a_small_main_thread_stack_stops_at_a_named_limit(probe):
    seen = in_child(probe, main_kib=256)
    assert seen["limit"] < CEILING
    check(probe, seen)


@pytest.mark.parametrize("probe", PROBES, ids=lambda p: p.__name__)
def test_an_ordinary_main_thread_keeps_the_ceiling(probe):
    seen = probe()
    assert seen["limit"] == CEILING
    check(probe, seen)
