"""unpack of nested containers: small ones (read straight into arrays of their own) and large
ones (read through the shared element stack) in every arrangement, round trips exact in value
and type, and streams built by hand for what pack never writes (repeated keys and members,
counted forms of empty containers, containers cut short)."""

import datetime as dt
import json
import textwrap
import zoneinfo

import pytest

import quillbin
import quillbin_streams
from wire import varint


def pack(value):
    return quillbin.pack(value, 1, 0, 268435455.0, 100)


def unpack(data, offset=0, max_depth=0):
    return quillbin.unpack(data, offset, max_depth)


def assert_same(got, want):
    """Equal, of the same type at every level, with dict keys in the same order."""
    assert type(got) is type(want)
    if isinstance(want, dict):
        assert list(got) == list(want)
        for k in want:
            assert_same(got[k], want[k])
    elif isinstance(want, (list, tuple)):
        assert len(got) == len(want)
        for g, w in zip(got, want):
            assert_same(g, w)
    else:
        assert got == want


def roundtrip(value):
    stream = pack(value)
    got, end = unpack(stream, 1)
    assert end == len(stream)
    assert_same(got, value)


def roundtrip_file(tmp_path, value):
    """As roundtrip, through a mapped file (texts read from memory that may change)."""
    path = tmp_path / "value.qb"
    stream = pack(value)
    path.write_bytes(stream)
    with open(path, "rb") as f:
        got, end = quillbin.unpackf(f.fileno(), 1, 0)
    assert end == len(stream)
    assert_same(got, value)


def chain(depth, wrap):
    value = [1, "leaf", 2.5]
    for i in range(depth):
        value = wrap(i, value)
    return value


# Each level a different container; the sets hold what they can (a frozen level below them is
# not a packable value, so a set level holds scalars next to its sibling).
WRAPS = {
    "dict": lambda i, v: {"level": i, "child": v},
    "list": lambda i, v: [i, v],
    "tuple": lambda i, v: (i, v, None),
    "alternating": lambda i, v: ({"k": v, "n": i} if i % 3 == 0 else [v, {i, -i}] if i % 3 == 1 else (v,)),
    "wide dict": lambda i, v: {**{f"f{j}": j for j in range(12)}, "child": v},
    "wide list": lambda i, v: [*range(20), v],
}


@pytest.mark.parametrize("wrap", WRAPS.values(), ids=WRAPS.keys())
@pytest.mark.parametrize("depth", [1, 2, 300])
def test_deep_trees_round_trip(wrap, depth):
    roundtrip(chain(depth, wrap))


def sized(n):
    """Containers of n elements (dicts: n pairs) next to each other."""
    return {
        "list": list(range(n)),
        "tuple": tuple(f"t{i}" for i in range(n)),
        "set": set(range(1000, 1000 + n)),
        "dict": {f"k{i}": i * 0.5 for i in range(n)},
    }


# Around the size at which a container stops getting an array of its own (16 nodes: 16
# elements, 8 pairs), and well past it.
@pytest.mark.parametrize("n", [1, 2, 7, 8, 9, 15, 16, 17, 300, 5000])
def test_containers_of_every_size_round_trip(n):
    roundtrip(sized(n))
    roundtrip([sized(n), [sized(n)] * 3])


def test_large_containers_inside_small_ones_inside_large_ones():
    # Large lists read while no frame is open below them, next to small ones, several times
    # in one call, and a large list holding those.
    inner = {"big": list(range(300)), "small": [1, 2], "mid": list(range(20)), "again": list(range(1000))}
    roundtrip([inner, [inner, inner], *range(30)])
    roundtrip({"a": [[list(range(40))] * 2] * 2, "b": {"c": list(range(17))}})


def test_empty_containers_anywhere():
    empties = [[], (), set(), {}, "", b""]
    roundtrip(empties)
    roundtrip({"e": empties, "d": {"x": {}, "y": [[]]}, "t": ((), [], {})})
    roundtrip([empties] * 20)


def test_many_keys(tmp_path):
    value = {f"key{i}": [i, str(i)] for i in range(3000)}
    roundtrip(value)
    # Keys past the string cache, keys of other types, and values that are containers.
    mixed = {**{i: {i: i} for i in range(300)}, 1.5: (1,), "s": None, b"b": True, (1, "t"): []}
    roundtrip(mixed)
    # The same keys in many dicts, first met as literals and then as cache references, as
    # keys and as values, and a text used as a key only after a use as a value.
    records = [{"id": i, "name": "name", "tag": ("a", "b")[i % 2], "name2": "id"} for i in range(50)]
    records.append({"late": 1, "id": "late"})
    roundtrip(records)
    roundtrip_file(tmp_path, records)
    roundtrip_file(tmp_path, mixed)


def test_datetimes_and_cached_values_inside_small_containers(tmp_path):
    paris = zoneinfo.ZoneInfo("Europe/Paris")
    plus2 = dt.timezone(dt.timedelta(hours=2))
    stamp = dt.datetime(2026, 3, 1, 12, 30, tzinfo=dt.timezone.utc)
    value = [
        {"at": stamp.astimezone(paris), "off": stamp.astimezone(plus2), "n": 12345, "x": 1.25}
        for _ in range(40)
    ]
    roundtrip(value)
    roundtrip_file(tmp_path, value)
    roundtrip([(stamp.astimezone(plus2), 12345, 1.25, "cached")] * 30)


# --- streams built by hand --------------------------------------------------------------------

def short_list(*items):
    return bytes([80 + len(items)]) + b"".join(items)


def counted(tag, count, *items):
    return bytes([tag]) + varint(count) + b"".join(items)


def s(text):
    raw = text.encode()
    return bytes([40 + len(raw)]) + raw


def small_int(n):
    return bytes([60 + n])  # 1 to 13


LIST, TUPLE, SET, DICT = 14, 15, 16, 17


@pytest.mark.parametrize(
    "data, want",
    [
        # A later value of a repeated key replaces the earlier; the key keeps its first place.
        (counted(DICT, 3, s("a"), small_int(1), s("b"), small_int(2), s("a"), small_int(3)), {"a": 3, "b": 2}),
        (
            counted(DICT, 12, *(s(f"k{i % 5}") + small_int(i + 1) for i in range(12))),
            {"k0": 11, "k1": 12, "k2": 8, "k3": 9, "k4": 10},
        ),
        (counted(DICT, 2, small_int(1), s("x"), small_int(1), s("y")), {1: "y"}),
        # Repeated members of a set count once.
        (counted(SET, 4, small_int(1), small_int(2), small_int(1), small_int(2)), {1, 2}),
        (counted(SET, 20, *(small_int(i % 3 + 1) for i in range(20))), {1, 2, 3}),
        # The counted forms of empty containers.
        (counted(LIST, 0), []),
        (counted(TUPLE, 0), ()),
        (counted(SET, 0), set()),
        (counted(DICT, 0), {}),
        (short_list(counted(LIST, 0), counted(DICT, 0), counted(TUPLE, 0)), [[], {}, ()]),
        # Counted forms of what pack writes as short forms.
        (counted(LIST, 2, small_int(1), counted(TUPLE, 1, small_int(2))), [1, (2,)]),
    ],
    ids=[
        "repeated key small dict",
        "repeated keys large dict",
        "repeated int key",
        "repeated members small set",
        "repeated members large set",
        "empty list",
        "empty tuple",
        "empty set",
        "empty dict",
        "empties in a list",
        "counted small forms",
    ],
)
def test_hand_built_containers(data, want):
    got, end = unpack(data)
    assert end == len(data)
    assert_same(got, want)


@pytest.mark.parametrize(
    "data, message",
    [
        # Small containers cut short: the third element of the outer list is missing.
        (short_list(b"\x01", short_list(b"\x01", b"\x01"), b""), "[DATA] Data corrupted at offset 5"),
        # A small container announcing more elements than the input has left.
        (counted(LIST, 3, b"\x01", b"\x01"), "[DATA] Data corrupted at offset 4"),
        # A dict cut between a key and its value, small and large.
        (counted(DICT, 1, s("a")), "[DATA] Data corrupted at offset 4"),
        (counted(DICT, 9, *(s(f"k{i}") + b"\x01" for i in range(8)), s("z")), "[DATA] Data corrupted at offset 36"),
        # A large list failing inside a small one inside a large one.
        (
            counted(LIST, 20, short_list(counted(LIST, 30, *[b"\x01"] * 29))),
            "[DATA] Data corrupted at offset 34",
        ),
    ],
    ids=["small nested", "count past input", "small dict", "large dict", "large in small in large"],
)
def test_cut_containers_fail_cleanly(data, message):
    with pytest.raises(ValueError) as info:
        unpack(data)
    assert str(info.value) == message
    # The failed call leaves nothing behind for the next.
    roundtrip([sized(3), sized(20)])


# --- damaged streams, memory, other writers, Python code during conversion ---------------------

DAMAGED = {
    "small in large in small": {"a": [{"k": i, "v": [i, "x"]} for i in range(18)], "b": (1, 2)},
    "dicts of 8 and 9 pairs": [{f"k{i}": i for i in range(8)}, {f"k{i}": {i} for i in range(9)}],
    "datetimes in small containers": [
        (dt.datetime(2026, 3, 1, 12, tzinfo=dt.timezone(dt.timedelta(hours=2))), 1.25),
        {"at": dt.datetime(2026, 3, 1, 12, tzinfo=zoneinfo.ZoneInfo("UTC")), "n": list(range(17))},
    ],
}


def outcome(call):
    try:
        return "value", call()
    except ValueError as e:
        return "ValueError", str(e)


# Every prefix and many single-byte changes (counts, tags, container forms) of each stream: where
# the counter (the same reader without a tree) fails, unpack fails with the same message and the
# explainer's trace ends on its failure line; where the counter reads a whole value, unpack reads
# it too (and may fail converting it). Reading into arrays of their own or through the element
# stack may change neither where nor how a read stops.
@pytest.mark.parametrize("value", DAMAGED.values(), ids=DAMAGED.keys())
def test_damaged_streams_stop_where_the_counter_stops(value):
    stream = pack(value)[1:]
    damaged = [stream[:cut] for cut in range(len(stream))]
    for at in range(len(stream)):
        for b in (0, 5, 14, 16, 17, 81, 90, (stream[at] + 1) % 256):
            damaged.append(stream[:at] + bytes([b]) + stream[at + 1:])
    for data in damaged:
        counted = outcome(lambda: quillbin_streams.count_value(data, 0, 0))
        try:
            read = outcome(lambda: unpack(data))
        except (TypeError, OverflowError, KeyError):  # conversion: unhashable, out of range, zone
            read = "conversion", None
        if counted[0] == "ValueError":
            assert read == counted, data
            assert quillbin.explains(data, 0, 0).splitlines()[-1].startswith("[ERROR] Parsing stopped: "), data
        else:
            # No reading failure: a value, bytes after it, or a failure of conversion (a text
            # that does not decode, a datetime out of range).
            assert read[0] != "ValueError" or read[1].startswith("[UNPARSED]") or not read[1].startswith("["), data


MEMORY_CHILD = """
import os, resource
os.environ['MIMALLOC_ARENA_RESERVE'] = '0'  # every allocation meets the limit below
import quillbin
quillbin.unpack(quillbin.pack([1, 'warm', 2.5], 1, 0, 0.0, 0), 1, 0)
small = b'\\x5a' + b'\\x00' * 10
for _ in range({levels}):
    small = b'\\x5a' + small * 10
stream = {stream}
vm = int(next(l for l in open('/proc/self/status') if l.startswith('VmSize')).split()[1]) << 10
resource.setrlimit(resource.RLIMIT_AS, (vm + (64 << 20), resource.RLIM_INFINITY))
try:
    quillbin.unpack(stream, 0, 0)
except MemoryError:
    print('MemoryError')
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
after = {{'after': [[1, 2], list(range(20)), [[None] * 10] * 10]}}
print('alive', quillbin.unpack(quillbin.pack(after, 1, 0, 0.0, 0), 1, 0)[0] == after)
"""


# About 180 MiB of nodes against 64 MiB of room: the arrays of small containers (or the element
# stack of the large list holding them) run out, the call raises MemoryError, and the next calls
# read as before.
@pytest.mark.unsanitized("an address-space limit leaves no room for the sanitizer's shadow memory")
@pytest.mark.parametrize(
    "levels, stream",
    [(6, "small"), (5, "b'\\x0e' + bytes([0x80, 0x80, 0x08]) + small * 10 + b'\\x00' * (131072 - 10)")],
    ids=["tree of small containers", "large list of small containers"],
)
def test_running_out_of_memory_among_small_containers(run_python, levels, stream):
    out = run_python(MEMORY_CHILD.format(levels=levels, stream=stream), timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["MemoryError", "alive True"]


# Past the first blocks of a large tree, small containers' arrays are taken from the
# interpreter's allocator one by one and given back as each container is converted. The
# interpreter's allocations failing from points all through reading and converting give
# MemoryError or the whole value, and leave no block behind (arrays given back twice or never).
def test_memory_failures_among_arrays_given_back_one_by_one(run_python):
    pytest.importorskip("_testcapi", reason="needs the interpreter's test modules")
    source = textwrap.dedent(
        """
        import quillbin
        from memory_failures import repeated_sweeps
        value = [[i, None] for i in range(2500)] + [{"k": i, "n": [i, (i,)]} for i in range(300)]
        stream = quillbin.pack(value, 1, 0, 268435455.0, 100)
        def check(out, start):
            assert out == value, start
        call = lambda: quillbin.unpack(stream, 1, 0)[0]
        print(*repeated_sweeps(call, check, starts=range(0, 13000, 11), repeats=2))
        """
    )
    out = run_python(source)
    assert out.returncode == 0, out.stderr[-3000:]
    failed, succeeded, growth = map(int, out.stdout.split())
    assert failed > 0 and succeeded > 0 and growth < 5


# Past the first blocks of a large tree, each array taken on its own goes back as soon as its
# container is converted, so the objects made next can reuse it: the blocks the interpreter
# holds grow by far fewer than the tuples made between the first and the last zone lookup.
@pytest.mark.unsanitized("counts the interpreter's own allocator's blocks, which a sanitized run does not use")
def test_arrays_taken_on_their_own_go_back_during_conversion(run_python):
    source = textwrap.dedent(
        """
        import datetime as dt, gc, sys, zoneinfo
        import quillbin
        from zones import KeyedZone
        blocks = {}
        def lookup(key):
            blocks[key] = sys.getallocatedblocks()
            return KeyedZone(key)
        zoneinfo.ZoneInfo = lookup
        first, last = (dt.datetime(2020, 1, 1, tzinfo=KeyedZone(k)) for k in ("A/first", "A/last"))
        value = [first] + [(None, None, None, None)] * 20000 + [last]
        stream = quillbin.pack(value, 1, 0, 268435455.0, 100)
        gc.collect()
        gc.disable()
        assert quillbin.unpack(stream, 1, 0)[0] == value
        print(blocks["A/last"] - blocks["A/first"])
        """
    )
    out = run_python(source)
    assert out.returncode == 0, out.stderr[-3000:]
    # 20,000 tuples made; without the arrays given back, as many blocks again would be held.
    assert int(out.stdout) < 5000


# The working memory of containers whose objects do not outlive the conversion (a set of many
# equal tuples), per byte of input. Arrays of fewer than four nodes stay in the arena's blocks
# (16 bytes a node, the tuple's own node in the set included); an array taken on its own
# costs one node more, a quarter more for the smallest such. Each bound is the shape's cost in
# the blocks, or with that one node more, and a little room.
@pytest.mark.unsanitized("measures the plain build's resident memory")
@pytest.mark.parametrize("element, bound", [
    pytest.param(b"\x0f\x01" * 8 + b"\x00", 10, id="1-tuples nested 8 deep"),  # 9 nodes in 17 bytes
    pytest.param(b"\x38\x00\x00", 17.5, id="2-tuples"),  # 3 nodes in 3 bytes
    pytest.param(b"\x39\x00\x00\x00", 17.5, id="3-tuples"),  # 4 nodes in 4 bytes
    pytest.param(b"\x3a" + b"\x00" * 4, 20.5, id="4-tuples"),  # 5 nodes and a link in 5 bytes
])
def test_working_memory_of_collapsing_containers_per_input_byte(run_python, element, bound):
    source = textwrap.dedent(
        f"""
        import gc
        import quillbin
        from wire import varint
        def status(field):
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field))
        count = 8_000_000 // len({element!r})
        stream = bytes([1, 16]) + varint(count) + {element!r} * count
        gc.collect()
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the high-water mark starts again from the resident size now
        before = status("VmRSS:")
        assert len(quillbin.unpack(stream, 1, 0)[0]) == 1
        print((status("VmHWM:") - before) / len(stream))
        """
    )
    out = run_python(source)
    assert out.returncode == 0, out.stderr[-3000:]
    assert float(out.stdout) < bound, out.stdout


def run_child(run_python, body):
    out = run_python(textwrap.dedent(body))
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


# A dict key met again in the string cache is the str made at its first use. The zone lookup
# made while the value of such a key is converted drops every other reference to that str it
# can reach (the finished dicts holding it) and fills the freed memory with other texts: the
# key must still be the cache's live str when the dict takes it.
def test_cached_key_outlives_the_code_run_for_its_value(run_python):
    zoned = dt.datetime(2025, 3, 4, 5, 6, tzinfo=zoneinfo.ZoneInfo("Europe/Paris"))
    value = [{"shared key": 1, "n": 2}, {"shared key": zoned}, [{"shared key": zoned, "n": 3}]]
    stream = pack(value)
    report = run_child(
        run_python,
        f"""
        import datetime as dt, gc, json, sys, zoneinfo
        import quillbin

        from zones import KeyedZone as Zone

        litter = []
        def lookup(key):
            for o in gc.get_objects():
                if type(o) is dict and "shared key" in o:
                    o.clear()
            gc.collect()
            litter.extend("other key " + str(i) for i in range(1000))
            return Zone(key)

        zoneinfo.ZoneInfo = lookup
        got = quillbin.unpack({stream!r}, 1, 0)[0]
        keys = [list(got[1]), list(got[2][0])]
        print(json.dumps(dict(first=got[0], keys=keys, refs=sys.getrefcount(keys[0][0]) < 100)))
        """,
    )
    assert report == {"first": {}, "keys": [["shared key"], ["shared key", "n"]], "refs": True}


# Another process rewrites bytes of the mapped file (counts, tags, container forms, anywhere)
# while unpackf and explain read it: each call gives a value or a clean exception.
def test_file_rewritten_by_another_process_while_read(run_python, tmp_path):
    value = [{"a": [i, "x", {i}], "b": (1.5, [list(range(20))])} for i in range(12)]
    stream = pack(value)
    path = tmp_path / "stream"
    path.write_bytes(stream)
    report = run_child(
        run_python,
        f"""
        import io, json, os, random, signal
        import quillbin

        path, stream = {str(path)!r}, {stream!r}
        writer = os.fork()
        if writer == 0:
            fd = os.open(path, os.O_WRONLY)
            rng = random.Random(7)
            while True:
                for _ in range(20):
                    os.pwrite(fd, bytes([rng.choice((0, 5, 14, 16, 17, 81, 90, 255))]), rng.randrange(1, len(stream)))
                os.pwrite(fd, stream, 0)
        fd = os.open(path, os.O_RDONLY)
        seen = set()
        try:
            for _ in range(3000):
                for call in (lambda: quillbin.unpackf(fd, 1, 0), lambda: quillbin.explain(fd, io.StringIO(), 1, 0)):
                    try:
                        call()
                        seen.add("value")
                    except SystemError:
                        raise
                    except Exception as e:
                        seen.add(type(e).__name__)
        finally:
            os.kill(writer, signal.SIGKILL)
            os.waitpid(writer, 0)
        print(json.dumps(sorted(seen)))
        """,
    )
    assert "value" in report
    assert set(report) <= {"value", "ValueError", "TypeError", "UnicodeDecodeError", "OverflowError"}


# --- calls made in the middle of a conversion -------------------------------------------------
# Python code that a conversion runs (the zone lookup) may unpack again: that call must leave
# the outer call's tree as it was, though the containers converted after it lie in the memory
# the outer call took first.
NESTED_CALL = textwrap.dedent(
    """
    import datetime as dt, json, os, tempfile, threading, zoneinfo
    import quillbin, quillbin_streams as qs
    from zones import KeyedZone as Zone

    ARGS = (1, 0, 268435455.0, 100)

    def file_of(data):
        fd, path = tempfile.mkstemp()
        os.unlink(path)
        os.write(fd, data)
        return fd

    READ = {{
        "unpack": lambda data, fd: quillbin.unpack(data, 1, 0)[0],
        "unpackf": lambda data, fd: quillbin.unpackf(fd, 1, 0)[0],
        "read_value": lambda data, fd: qs.read_value(data, 1, 0)[0],
    }}
    outer, inner, raise_first = READ[{outer!r}], READ[{inner!r}], {raise_first!r}

    # What the lookup reads: other small containers, enough to fill a first block of their own.
    INNER = quillbin.pack([[-7, "other", 9.25, None]] * 30 + [{{"q": (False, b"zz")}}] * 30, *ARGS)
    INNER_FD = file_of(INNER)
    INNER_VALUE = quillbin.unpack(INNER, 1, 0)[0]
    lookups = []

    def lookup(key):
        lookups.append(key)
        assert inner(INNER, INNER_FD) == INNER_VALUE
        if raise_first and len(lookups) == 1:
            raise LookupError("after a nested call")
        return Zone(key)

    zoneinfo.ZoneInfo = lookup

    # The zone comes first: every container after it is converted after the nested call.
    AFTER = [[1, 2, 3, "x"], {{"a": (1, 2), "b": [3.5, "y"]}}, ("t", 4, 5, 6)]
    STREAM = quillbin.pack([dt.datetime(2020, 1, 1, tzinfo=Zone("A/B"))] + AFTER, *ARGS)
    STREAM_FD = file_of(STREAM)

    def run(out):
        for _ in range(3):
            try:
                out.append(outer(STREAM, STREAM_FD)[1:] == AFTER)
            except LookupError:
                out.append("raised")

    report = []
    if {in_thread!r}:
        t = threading.Thread(target=run, args=(report,))
        t.start()
        t.join()
    else:
        run(report)
    print(json.dumps(report))
    """
)

# (outer call, call made from the lookup, the first lookup raises after its call)
CALLS = {
    "unpack in unpack": ("unpack", "unpack", False),
    "unpackf in unpack": ("unpack", "unpackf", False),
    "unpack in unpackf": ("unpackf", "unpack", False),
    "read_value in read_value": ("read_value", "read_value", False),
    "unpack in unpack, first one raising": ("unpack", "unpack", True),
}


@pytest.mark.parametrize("in_thread", [False, True], ids=["main thread", "new thread"])
@pytest.mark.parametrize("calls", CALLS.values(), ids=CALLS.keys())
def test_a_call_from_a_zone_lookup_leaves_the_outer_tree_intact(run_python, calls, in_thread):
    outer, inner, raise_first = calls
    done = run_python(NESTED_CALL.format(outer=outer, inner=inner, raise_first=raise_first, in_thread=in_thread))
    assert done.returncode == 0, done.stderr[-3000:]
    expected = ["raised", True, True] if raise_first else [True, True, True]
    assert json.loads(done.stdout.splitlines()[-1]) == expected
