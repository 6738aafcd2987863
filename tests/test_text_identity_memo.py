"""The writer answers a str object met again in a call by its identity alone. That must never
change a byte (the same text as an equal copy, a freed object's address taken by another text)
and must leave every reference count as it found it."""

import datetime as dt
import io
import sys

import pytest

import quillbin
from test_hostile_stack import Collect
from test_pack_model import model_pack
from zones import HookZone as Zone  # runs its hook once, from the first utcoffset()

ARGS = (1, 0, 268435455.0, 100)


def fresh(text):
    """An equal str that is a new object (not interned, not shared with `text`)."""
    return "".join(list(text))


def copied(value):
    """`value` with every str in it replaced by an equal new object."""
    if isinstance(value, str):
        return fresh(value)
    if isinstance(value, (list, tuple)):
        return type(value)(copied(x) for x in value)
    if isinstance(value, dict):
        return {copied(k): copied(v) for k, v in value.items()}
    return value


def words(count, length_spread=(1, 30), seed=0):
    import random

    rng = random.Random(seed)
    return sorted({"".join(rng.choice("abcdefghij") for _ in range(rng.randint(*length_spread)))
                   for _ in range(count)})


def drawn(vocab, n, seed=1):
    import random

    rng = random.Random(seed)
    return [rng.choice(vocab) for _ in range(n)]


COLUMNS = {
    # More words than the cache holds: a third of them are literals once it is full.
    "vocabulary beyond the cache": drawn(words(400), 6000),
    # More distinct objects than the memo has slots, each met several times.
    "many objects repeating": drawn([f"t{i}" for i in range(6000)], 30000),
    # Texts that never repeat (the memo stops taking misses), then repeats of the first ones.
    "distinct then repeats": [f"u{i}" for i in range(5000)] + [f"u{i}" for i in range(0, 5000, 7)],
    "non-ASCII and long": drawn(words(50) + ["é" * 3, "\u20ac" * 40, "x" * 250, "y" * 251, ""], 3000),
    "dict keys and values": [{w: w, "k": w} for w in drawn(words(300), 2000)],
    # Texts met before, between values of other kinds and in short lists and tuples.
    "texts among other values": [
        x
        for i, w in enumerate(drawn(words(400), 4000))
        for x in ([w, 1.5 * i] if i % 3 else [w, w, None, i, [w, w], (w, "k", 2.5)] if i % 5 else [w])
    ],
    "tuple of texts": tuple(drawn(words(400), 6000)),
}


@pytest.mark.parametrize("value", COLUMNS.values(), ids=COLUMNS.keys())
def test_shared_objects_write_the_bytes_of_equal_copies(value):
    copies = copied(value)
    packed = quillbin.pack(value, *ARGS)
    assert packed == b"\x01" + model_pack(value, 268435455.0, 100)
    assert quillbin.pack(copies, *ARGS) == packed
    assert quillbin.pack(value, *ARGS) == packed  # the next call starts from an empty memo


@pytest.mark.parametrize("count", [200, 5000], ids=["few", "more than the memo's slots"])
def test_texts_freed_mid_call_and_their_addresses_reused(count):
    # The call meets `count` texts, then Python code (utcoffset) drops the list's only
    # references to them and makes new texts of the same lengths where the walk goes next: the
    # allocator hands the new objects the freed addresses unless the call still holds the old
    # ones (5000 texts also displace one another in the memo). Every new text must be written
    # as itself.
    old = [fresh(f"old{i:04d}") for i in range(count)]
    blobs = [f"new{i:04d}".encode() for i in range(count)]
    holder = {}

    def swap():
        items = holder["items"]
        del old[:]
        items[:count] = [None] * count
        items[count + 1:] = [None] * count  # the old texts are gone, unless the call holds them
        for i, blob in enumerate(blobs):
            items[count + 1 + i] = blob.decode()

    items = old[:] + [dt.datetime(2024, 1, 2, tzinfo=Zone(swap))] + old[:]
    holder["items"] = items
    out, _ = quillbin.unpack(quillbin.pack(items, *ARGS), 1, 0)
    assert out[:count] == [f"old{i:04d}" for i in range(count)]
    assert out[count + 1:] == [f"new{i:04d}" for i in range(count)]


def counts(objects):
    return [sys.getrefcount(o) for o in objects]


def nested_pack(inner):
    return Zone(lambda: quillbin.pack(inner, *ARGS))


@pytest.mark.parametrize("make", [
    lambda texts: texts * 3,
    lambda texts: texts * 3 + [object()],  # fails at the end
    lambda texts: texts + [dt.datetime(2024, 1, 2, tzinfo=nested_pack(texts * 2))] + texts,
], ids=["success", "failure", "nested call"])
def test_every_reference_taken_is_released(make):
    texts = [fresh(f"word{i}") for i in range(600)] + [fresh(f"w{i}") for i in range(3000)]
    before = counts(texts)
    value = make(texts)
    try:
        quillbin.pack(value, *ARGS)
    except AttributeError:
        pass
    del value
    assert counts(texts) == before


@pytest.mark.parametrize("inner", [list, tuple])
def test_remembered_texts_past_the_depth_limit_fail_as_any_value(inner):
    # Every text of the inner container was met before, one level up.
    vocab = words(60)
    with pytest.raises(ValueError, match="^Depth exceeded maximum$"):
        quillbin.pack(vocab * 3 + [inner(vocab * 2)], 1, 2, 268435455.0, 100)
    assert quillbin.pack(vocab * 3 + [inner(vocab * 2)], 1, 3, 268435455.0, 100) == quillbin.pack(
        vocab * 3 + [inner(copied(vocab * 2))], 1, 3, 268435455.0, 100)


# A text object met again is written as the bytes kept from its first writing: a reference,
# or a literal of up to 32 bytes. Those bytes depend on the length limit (a text over it is
# tried compressed and keeps none) and on the text's length (short form up to 15 bytes,
# plain form from 16; none kept past 30). Words of 1 to 40 bytes, more than the cache holds,
# cross every such boundary; the limits put the compression boundary on either side of them.
# Runs of one letter compress well: past the limit they are written compressed, every time.
VARIED = drawn(words(500, length_spread=(1, 40), seed=3) + [c * n for c in "xyz" for n in (16, 24, 30, 31)], 8000)


@pytest.mark.parametrize("string_limit", [0, 1, 15, 16, 30, 31, 100])
def test_remembered_bytes_follow_the_length_limit(string_limit):
    packed = quillbin.pack(VARIED, 1, 0, 268435455.0, string_limit)
    assert packed == b"\x01" + model_pack(VARIED, 268435455.0, string_limit)
    assert quillbin.pack([fresh(w) for w in VARIED], 1, 0, 268435455.0, string_limit) == packed


@pytest.mark.parametrize("value", [VARIED, COLUMNS["dict keys and values"], COLUMNS["texts among other values"]],
                         ids=["varied", "dict", "mixed"])
def test_remembered_bytes_in_a_file_match_pack(value):
    # packf's buffer fills up many times, so remembered texts also meet a buffer without room.
    out = io.BytesIO()
    quillbin.packf(out, value, 1, 0, 268435455.0, 100)
    assert out.getvalue() == quillbin.pack(value, *ARGS)


# Texts at each boundary of the kept bytes counted in UTF-8 bytes, not characters: 2-, 3- and
# 4-byte characters that make 15/16 and 30/31 bytes (one more character crosses two lengths at
# once), ASCII at the same lengths, and the cacheable maximum. Each is met in turn while the
# cache has room, as the text that takes its last entry, and after it is full (a final miss).
BOUNDARY_TEXTS = [
    "a", "é" * 7 + "a", "é" * 8, "€" * 5, "€" * 5 + "b", "\U0001f600" * 4, "é" * 15, "€" * 10,
    "é" * 15 + "c", "€" * 11, "\U0001f600" * 7 + "dd", "\U0001f600" * 8, "k" * 15, "k" * 16,
    "k" * 30, "k" * 31, "é" * 125, "é" * 125 + "e",
]
CACHE_STATES = {
    "room left": [],
    "last entry": [f"f{i:03d}" for i in range(255 - 3)],
    "full": [f"f{i:03d}" for i in range(255)],
}


@pytest.mark.parametrize("string_limit", [0, 1, 15, 16, 17, 30, 31, 32])
@pytest.mark.parametrize("filler", CACHE_STATES.values(), ids=CACHE_STATES.keys())
def test_non_ascii_texts_at_byte_boundaries(filler, string_limit):
    shared = [fresh(t) for t in BOUNDARY_TEXTS]
    value = filler + shared + [{t: t} for t in shared] + shared[::-1] + [shared]
    copies = filler + [fresh(t) for t in BOUNDARY_TEXTS] + [{fresh(t): fresh(t)} for t in BOUNDARY_TEXTS] + \
        [fresh(t) for t in BOUNDARY_TEXTS[::-1]] + [[fresh(t) for t in BOUNDARY_TEXTS]]
    packed = quillbin.pack(value, 1, 0, 268435455.0, string_limit)
    assert packed == b"\x01" + model_pack(value, 268435455.0, string_limit)
    assert quillbin.pack(copies, 1, 0, 268435455.0, string_limit) == packed


class Sized(Collect):
    """Takes a third of each chunk when `short`, so that the writer resends the rest."""

    def __init__(self, short):
        super().__init__()
        self.short = short

    def write(self, b):
        n = max(1, len(b) // 3) if self.short else len(b)
        self.chunks.append(bytes(b[:n]))
        return n


@pytest.mark.parametrize("filler", [CACHE_STATES["room left"], CACHE_STATES["full"]], ids=["references", "literals"])
@pytest.mark.parametrize("short", [False, True], ids=["whole", "short counts"])
def test_remembered_bytes_near_the_end_of_a_file_buffer(short, filler):
    # A padding puts each remembered text (a reference while the cache has room; once it is
    # full, a literal of 2 to 32 bytes or none kept) at every offset from the end of packf's
    # 8192-byte buffer: its bytes land in the buffer's last free bytes, fill it exactly or
    # meet it without room. Every write() call must get the bytes it gets for equal copies,
    # which the writer meets for the first time each.
    words = ["a", "bb", "x" * 15, "y" * 16, "é" * 15, "z" * 30, "w" * 31, "€" * 10]
    start = len(quillbin.pack(filler, *ARGS))
    for limit in (0, 16):
        for pad in range(8110 - start, 8200 - start):
            shared = [fresh(w) for w in words]
            value = filler + [bytes(pad)] + shared * 2 + [bytes(8000)] + shared * 3
            copies = filler + [bytes(pad)] + [fresh(w) for w in words * 2] + [bytes(8000)] + \
                [fresh(w) for w in words * 3]
            out, expected = Sized(short), Sized(short)
            quillbin.packf(out, value, 1, 0, 268435455.0, limit)
            quillbin.packf(expected, copies, 1, 0, 268435455.0, limit)
            assert out.chunks == expected.chunks, (limit, pad)
            assert b"".join(out.chunks) == quillbin.pack(value, 1, 0, 268435455.0, limit)


def threads_packing(value, results):
    import threading

    workers = [threading.Thread(target=lambda: results.append(quillbin.pack(value, *ARGS))) for _ in range(3)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()


def packf_bytes(value):
    out = Collect()
    quillbin.packf(out, value, *ARGS)
    return b"".join(out.chunks)


@pytest.mark.parametrize("inner", [
    lambda value, results: results.append(quillbin.pack(value, *ARGS)),
    lambda value, results: results.append(packf_bytes(value)),
    threads_packing,
], ids=["nested pack", "nested packf", "other threads"])
def test_calls_made_mid_call_on_the_same_objects_write_their_own_bytes(inner):
    # Python code run by the outer call (a tzinfo's utcoffset, a file's write) packs the very
    # objects the outer call has remembered; each call keeps its own memo, and every stream is
    # that of equal copies met for the first time.
    texts = [fresh(f"w{i}" * (1 + i % 12)) for i in range(600)]
    value = texts * 3
    expected = quillbin.pack([fresh(t) for t in value], *ARGS)
    results = []
    outer = texts[:300] + [dt.datetime(2024, 1, 2, tzinfo=Zone(lambda: inner(value, results)))] + value
    plain = [fresh(t) for t in texts[:300]] + [dt.datetime(2024, 1, 2, tzinfo=Zone(None))] + [fresh(t) for t in value]
    assert quillbin.pack(outer, *ARGS) == quillbin.pack(plain, *ARGS)

    class Writing(Collect):
        def write(self, b):
            if len(self.chunks) < 3:
                inner(value, results)
            return super().write(b)

    out = Writing()
    quillbin.packf(out, value * 3, *ARGS)
    assert b"".join(out.chunks) == quillbin.pack([fresh(t) for t in value * 3], *ARGS)
    assert results and all(r == expected for r in results)


@pytest.mark.unsanitized("an address-space limit leaves no room for the sanitizer's shadow memory")
def test_memory_running_out_at_a_remembered_text(run_python):
    # A 16 MiB payload leaves the output with no spare room, so the next remembered text must
    # grow it, and that growth is refused: MemoryError, every reference the memo took is given
    # back, and the thread's memo serves the next call with the right bytes.
    out = run_python(
        "import os, resource, sys\n"
        "os.environ['MIMALLOC_ARENA_RESERVE'] = '0'\n"
        "import quillbin\n"
        "A = (1, 0, 268435455.0, 100)\n"
        "fresh = lambda t: ''.join(list(t))\n"
        "texts = [fresh('remembered'), fresh('z' * 30), fresh('q' * 31)]\n"
        "quillbin.pack([1, 'warm'], *A)\n"
        "big = bytes(16 << 20)\n"
        "before = [sys.getrefcount(t) for t in texts]\n"
        "vm = int(next(l for l in open('/proc/self/status') if l.startswith('VmSize')).split()[1]) << 10\n"
        "resource.setrlimit(resource.RLIMIT_AS, (vm + (24 << 20), resource.RLIM_INFINITY))\n"
        "try:\n"
        "    quillbin.pack(texts * 2 + [big] + texts, *A)\n"
        "    print('no error')\n"
        "except MemoryError:\n"
        "    print('MemoryError')\n"
        "quillbin.pack(texts * 2 + [big], *A)\n"  # the same without the last texts fits
        "print('fits')\n"
        "resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))\n"
        "print([sys.getrefcount(t) for t in texts] == before)\n"
        "print(quillbin.pack(texts * 5, *A) == quillbin.pack([fresh(t) for t in texts * 5], *A))\n",
        timeout=120,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["MemoryError", "fits", "True", "True"]
