"""unpack of nested containers: small ones (read straight into arrays of their own) and large
ones (read through the shared element stack) in every arrangement, round trips exact in value
and type, and streams built by hand for what pack never writes (repeated keys and members,
counted forms of empty containers, containers cut short)."""

import datetime as dt
import zoneinfo

import pytest

import quillbin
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
