"""quillbin_streams against hostile input and hostile surroundings: random and mutated streams
judged against unpack and explains, small thread stacks, buffer exporters written in Python,
memory written by another thread while a call reads it, and running out of memory. Anything that
could end the interpreter runs in a child process."""

import datetime as dt
import io
import json
import textwrap

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import quillbin
import quillbin_streams as qs


def outcome(call):
    try:
        return ("value", call())
    except Exception as e:  # noqa: BLE001 - the class and the text are what is compared
        return ("raised", type(e), str(e))


def child_report(proc):
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


# --- a differential against unpack and explains ----------------------------------------------

scalars = (
    st.none() | st.booleans() | st.integers(-(2**63) + 1, 2**63 - 1) | st.sampled_from([0.0, 1.5, -0.25, 1e300, 0.1])
    | st.floats(allow_nan=False) | st.text(max_size=40) | st.sampled_from(["rep", "rep", "é" * 30, "z" * 200])
    | st.binary(max_size=20) | st.datetimes(min_value=dt.datetime(1971, 1, 1), max_value=dt.datetime(2200, 1, 1))
)
values = st.recursive(
    scalars,
    lambda inner: st.lists(inner, max_size=12) | st.lists(inner, max_size=6).map(tuple)
    | st.dictionaries(st.text(max_size=6) | st.integers(-5, 500), inner, max_size=6),
    max_leaves=40,
)
# A mutation: (where, as a fraction of the stream, what): a byte set, a byte dropped or a cut.
mutations = st.lists(
    st.tuples(st.floats(0, 1, exclude_max=True), st.sampled_from(["set", "drop", "cut"]), st.integers(0, 255)),
    max_size=3,
)


def mutate(stream, edits):
    data = bytearray(stream)
    for where, how, byte in edits:
        if not data:
            break
        at = int(where * len(data))
        if how == "set":
            data[at] = byte
        elif how == "drop":
            del data[at]
        else:
            del data[at:]
    return bytes(data)


@settings(max_examples=400)
@given(values, values, st.sampled_from([(0.0, 0), (268435455.0, 100)]), mutations, st.sampled_from([0, 3, 40]))
def test_every_outcome_is_the_outcome_of_unpack_on_the_value_alone(first, second, limits, edits, depth):
    # Two streams back to back, the first mutated: read_value must read the first exactly as
    # unpack reads the bytes up to where read_value stopped, and fail exactly as unpack fails.
    head = mutate(quillbin.pack(first, 1, 0, *limits), edits)
    buffer = bytearray(head + quillbin.pack(second, 1, 0, *limits))
    counted = outcome(lambda: qs.count_value(buffer, 1, depth))
    read = outcome(lambda: qs.read_value(buffer, 1, depth))
    trace = io.StringIO()
    qs.explain_value(buffer, 1, len(buffer), depth, trace)
    assert trace.getvalue() == quillbin.explains(bytes(buffer), 1, depth)
    if counted[0] == "raised":
        # The reader failed: every function fails with unpack's own exception on the whole buffer.
        assert read == counted == outcome(lambda: quillbin.unpack(bytes(buffer), 1, depth))
        assert "[ERROR] Parsing stopped:" in trace.getvalue().splitlines()[-1]
        return
    counts, end = counted[1]
    assert f"Parsing stopped at offset {end}\n" in trace.getvalue()
    # The reader went through: unpack of the bytes up to `end` gives what read_value gives
    # (a value, or the exception Python raised building it).
    alone = outcome(lambda: quillbin.unpack(bytes(buffer[:end]), 1, depth))
    if read[0] == "raised":
        assert read == alone
    else:
        assert read[1][1] == end == alone[1][1] and repr(read[1][0]) == repr(alone[1][0])
    # Every byte of the value belongs to one form, and each value to one form.
    assert sum(b for _, b in counts["forms"].values()) == end - 1
    assert sum(c for c, _ in counts["forms"].values()) == counts["values"]
    for cache in counts["caches"].values():
        assert cache["refs"] == 0 or cache["admitted"] > 0


# --- small thread stacks -----------------------------------------------------------------------

SMALL_STACKS = textwrap.dedent(
    """
    import io, json, re, sys, threading
    import quillbin_streams as qs

    SHAPES = {
        "lists": lambda n: b"\\x51" * (n - 1) + b"\\x00",
        "dicts": lambda n: b"\\x11\\x01\\x00" * (n - 1) + b"\\x00",
        "tuples": lambda n: b"\\x0f\\x01" * (n - 1) + b"\\x00",
        "sets of tuples": lambda n: b"\\x10\\x01" + b"\\x0f\\x01" * (n - 2) + b"\\x00",
        "datetime chain": lambda n: b"\\x1b" * (n - 1) + b"\\x03",
        "offset chain": lambda n: b"\\x1c\\x03" * (n - 1) + b"\\x09",
    }

    class Sink:
        # write() is Python code that runs from the deepest level the trace reaches.
        def __init__(self):
            self.parts = []
        def write(self, b):
            self.parts.append(bytes(b))
            return len(b)
        def flush(self):
            pass

    def limit(call):
        try:
            call()
        except ValueError as e:
            return int(re.fullmatch(r"\\[DEPTH\\] Nesting depth exceeded maximum of (\\d+)", str(e)).group(1))
        return None

    def probe():
        seen = {}
        for name, shape in SHAPES.items():
            deep = b"\\x01" + shape(20000)
            read = limit(lambda: qs.read_value(deep, 1, 0))
            count = limit(lambda: qs.count_value(deep, 1, 0))
            out = Sink()
            qs.explain_value(deep, 1, len(deep), 0, out)
            last = b"".join(out.parts).decode().splitlines()[-1]
            seen[name] = {"read": read, "count": count, "explain": last}
            if "chain" not in name:  # a chain of datetimes is never a value, only a depth probe
                # A value as deep as both allow is read and counted.
                fits = b"\\x01" + shape(min(read, count))
                seen[name]["fits"] = [qs.read_value(fits, 1, 0)[1], qs.count_value(fits, 1, 0)[1], len(fits)]
        return seen

    seen = []
    threading.stack_size(KIB * 1024)
    thread = threading.Thread(target=lambda: seen.append(probe()))
    thread.start()
    thread.join()
    print(json.dumps(seen[0]))
    """
)


@pytest.mark.unsanitized("the levels a small thread stack allows are the plain build's")
@pytest.mark.parametrize("kib", [96, 128, 256])
def test_small_thread_stacks_give_the_named_depth_failure(run_python, kib):
    report = child_report(run_python(SMALL_STACKS.replace("KIB", str(kib))))
    for name, seen in report.items():
        assert seen["read"] is not None and 0 < seen["read"] < 3000, (name, seen)
        # The counting walk allows what the decoder allows, give or take the frames of the call
        # (its observer on the stack once cost some forty levels of a 128 KiB stack).
        assert abs(seen["count"] - seen["read"]) <= 8, (name, seen)
        assert seen["explain"].startswith("[ERROR] Parsing stopped: Nesting depth"), (name, seen)
        if "fits" in seen:
            assert seen["fits"][0] == seen["fits"][1] == seen["fits"][2], (name, seen)


# --- buffer exporters written in Python ------------------------------------------------------

EXPORTERS = textwrap.dedent(
    """
    import datetime as dt, json, sys, zoneinfo
    import quillbin, quillbin_streams as qs

    class Zone(dt.tzinfo):
        def utcoffset(self, d):
            return dt.timedelta(0)
        def dst(self, d):
            return dt.timedelta(0)

    stream = quillbin.pack([dt.datetime(2025, 3, 4, tzinfo=zoneinfo.ZoneInfo("Europe/Paris")),
                            "text after the zone"], 1, 0, 0.0, 0)
    at = stream.index(b"text after")
    backing = bytearray(stream)

    def lookup(key):
        # Runs in the middle of the conversion, after the text was read and checked.
        backing[at:at + 4] = b"\\xff\\xfe\\xfd\\xfc"
        return Zone()

    class Posing(bytes):
        # A bytes object whose buffer is a bytearray's memory.
        def __buffer__(self, flags):
            return memoryview(backing)

    class Exporter:
        released = 0
        def __buffer__(self, flags):
            return memoryview(backing)
        def __release_buffer__(self, view):
            Exporter.released += 1
            view.release()
            raise RuntimeError("from release")

    unraisable = []
    sys.unraisablehook = lambda u: unraisable.append(type(u.exc_value).__name__)
    zoneinfo.ZoneInfo = lookup
    report = {}
    for name, make in (("posing as bytes", lambda: Posing(stream)), ("exporter", Exporter)):
        backing[:] = stream
        try:
            value, end = qs.read_value(make(), 1, 0)
            text = value[1]
            report[name] = ["value", end, text.isascii() == all(ord(c) < 128 for c in text)]
        except Exception as e:
            report[name] = ["raised", type(e).__name__]
    backing[:] = stream
    try:
        qs.count_value(Exporter(), len(stream), 0)
    except Exception as e:
        report["failure kept"] = [type(e).__name__, str(e)]
    report["count"] = [qs.count_value(Exporter(), 1, 0)[1], len(stream)]
    try:
        quillbin.unpack(stream, len(stream), 0)
    except ValueError as e:
        report["unpack failure"] = ["ValueError", str(e)]
    report["released"] = Exporter.released
    report["unraisable"] = unraisable
    print(json.dumps(report))
    """
)


def test_buffers_exported_by_python_code(run_python):
    report = child_report(run_python(EXPORTERS))
    # A bytes subclass that exports other memory is not taken for immutable bytes: the text
    # changed after it was checked is judged again, never made into a broken str.
    assert report["posing as bytes"] == ["raised", "UnicodeDecodeError"]
    assert report["exporter"] == ["raised", "UnicodeDecodeError"]
    # Each export is released once; what the release raises does not replace the result.
    assert report["failure kept"] == report["unpack failure"]
    assert report["count"][0] == report["count"][1]
    assert report["released"] == 3 and report["unraisable"] == ["RuntimeError"] * 3, report


# --- a mapped file shortened during the call ---------------------------------------------------

SHORTENED = textwrap.dedent(
    """
    import mmap, os, sys, quillbin, quillbin_streams as qs
    stream = quillbin.pack(["x" * 20000] * 3 + [list(range(3000))], 1, 0, 0.0, 0)
    path = sys.argv[0] + ".bin"
    with open(path, "wb") as f:
        f.write(stream)
    with open(path, "r+b") as f:
        mapped = mmap.mmap(f.fileno(), 0)

    class Shortening:
        # The first write() empties the file whose mapping is being explained.
        def write(self, b):
            os.truncate(path, 0)
            return len(b)
        def flush(self):
            pass

    try:
        qs.explain_value(mapped, 1, len(stream), 0, Shortening())
        print("explained")
    except Exception as e:
        print("raised", type(e).__name__)
    """
)


@pytest.mark.xfail(strict=True, reason="a caller's mapping has no truncation guard: the next page read is SIGBUS")
def test_a_mapped_file_shortened_by_write_ends_the_call_cleanly(run_python):
    proc = run_python(SHORTENED)
    assert proc.returncode == 0, proc.stderr[-2000:]


# --- memory written by another thread during the call -----------------------------------------

SCRIBBLED = textwrap.dedent(
    """
    import datetime as dt, io, json, random, threading, time, zoneinfo
    import quillbin, quillbin_streams as qs

    class Zone(dt.tzinfo):
        def utcoffset(self, d):
            return dt.timedelta(0)
        def dst(self, d):
            return dt.timedelta(0)

    texts = [f"text{i:03}" + "é" * (i % 3) for i in range(60)]
    when = dt.datetime(2024, 1, 1, tzinfo=zoneinfo.ZoneInfo("Europe/Paris"))
    value = [texts, [texts] * 4, [when] * 3, {t: i for i, t in enumerate(texts[:20])}, "long " * 40]
    stream = quillbin.pack(value, 1, 0, 268435455.0, 100)
    buffer = bytearray(stream)
    # The digits of each text as written the first time (later ones are cache references).
    digits = [stream.index(t.encode()) + 4 + k for t in texts for k in range(3)]

    def pause(*_):
        time.sleep(0)  # lets the scribbler run in the middle of the call
    def lookup(key):
        pause()
        return Zone()
    zoneinfo.ZoneInfo = lookup

    class Sink(io.StringIO):
        def write(self, s):
            pause()
            return super().write(s)

    stop = False
    def scribble():
        r = random.Random(7)
        while not stop:
            buffer[:] = stream  # same length: allowed while the buffer is exported
            for _ in range(2):
                at = r.choice(digits)
                buffer[at] = r.choice([0xFF, 0x80, 0x61, 0x62, 0x7A, 0x30])
            time.sleep(0)
    worker = threading.Thread(target=scribble)
    worker.start()

    def strs(v):
        if isinstance(v, str):
            yield v
        elif isinstance(v, dict):
            for k, x in v.items():
                yield from strs(k)
                yield from strs(x)
        elif isinstance(v, (list, tuple, set, frozenset)):
            for x in v:
                yield from strs(x)

    seen = {"values": 0, "raised": 0, "broken": 0}
    for _ in range(300):
        for call in (lambda: qs.read_value(buffer, 1, 0)[0], lambda: qs.count_value(buffer, 1, 0)):
            try:
                got = call()
                seen["values"] += 1
                for s in strs(got):
                    if s.isascii() != all(ord(c) < 128 for c in s):
                        seen["broken"] += 1
                    s.encode()
            except Exception:
                seen["raised"] += 1
        out = Sink()
        qs.explain_value(buffer, 1, len(buffer), 0, out)
        out.getvalue().encode()
    stop = True
    worker.join()
    print(json.dumps(seen))
    """
)


def test_a_buffer_written_by_another_thread_gives_values_or_clean_errors(run_python):
    seen = child_report(run_python(SCRIBBLED))
    assert seen["broken"] == 0 and seen["values"] + seen["raised"] == 600, seen
    assert seen["values"] > 0 and seen["raised"] > 0, seen  # both kinds of outcome were met


# --- running out of memory -----------------------------------------------------------------------

# 16 Mi Nones in a bytearray read in place: 16 MiB of stream, some 256 MiB of parsed nodes, under
# an address-space cap of 64 MiB more than the process maps once warmed up. mimalloc is told not
# to reserve address space ahead, so that its allocations meet the cap. Counting builds no nodes
# and fits; it runs out on a text that inflates to 256 MiB.
OUT_OF_MEMORY = textwrap.dedent(
    """
    import os, resource, zlib
    os.environ["MIMALLOC_ARENA_RESERVE"] = "0"
    import quillbin, quillbin_streams as qs
    qs.count_value(quillbin.pack([1, "warm", 2.5], 1, 0, 0.0, 0), 1, 0)
    qs.read_value(quillbin.pack([1, "warm", 2.5], 1, 0, 0.0, 0), 1, 0)
    n = 16 << 20
    stream = bytearray(b"\\x01\\x0e" + quillbin.encode_varint(n) + bytes(n))
    z = zlib.compressobj()
    payload = b"".join(z.compress(bytes(1 << 20)) for _ in range(256)) + z.flush()
    inflating = b"\\x01\\x28" + quillbin.encode_varint(len(payload)) + payload
    status = open("/proc/self/status").read()
    vm = int(next(l for l in status.splitlines() if l.startswith("VmSize")).split()[1]) << 10
    resource.setrlimit(resource.RLIMIT_AS, (vm + (64 << 20), vm + (64 << 20)))
    for call, data in ((qs.count_value, stream), (qs.read_value, stream), (qs.count_value, inflating)):
        try:
            call(data, 1, 0)
            print("no error")
        except MemoryError:
            print("MemoryError")
    print(qs.read_value(quillbin.pack({"after": (1, 2)}, 1, 0, 0.0, 0), 1, 0)[0])
    """
)


@pytest.mark.unsanitized("an address-space limit leaves no room for the sanitizer's shadow memory")
def test_running_out_of_memory_raises_memory_error(run_python):
    proc = run_python(OUT_OF_MEMORY, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.splitlines() == ["no error", "MemoryError", "MemoryError", "{'after': (1, 2)}"]
