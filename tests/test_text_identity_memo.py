"""The writer answers a str object met again in a call by its identity alone. That must never
change a byte (the same text as an equal copy, a freed object's address taken by another text)
and must leave every reference count as it found it."""

import datetime as dt
import io
import sys

import pytest

import quillbin
from test_pack_model import model_pack

ARGS = (1, 0, 268435455.0, 100)


def fresh(text):
    """An equal str that is a new object (not interned, not shared with `text`)."""
    return "".join(list(text))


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
}


@pytest.mark.parametrize("value", COLUMNS.values(), ids=COLUMNS.keys())
def test_shared_objects_write_the_bytes_of_equal_copies(value):
    copies = [{fresh(k): fresh(v) for k, v in item.items()} if isinstance(item, dict) else fresh(item)
              for item in value]
    packed = quillbin.pack(value, *ARGS)
    assert packed == b"\x01" + model_pack(value, 268435455.0, 100)
    assert quillbin.pack(copies, *ARGS) == packed
    assert quillbin.pack(value, *ARGS) == packed  # the next call starts from an empty memo


class Zone(dt.tzinfo):
    def __init__(self, hook):
        self.hook = hook

    def utcoffset(self, when):
        if self.hook:
            hook, self.hook = self.hook, None
            hook()
        return dt.timedelta(0)


def test_texts_freed_mid_call_and_their_addresses_reused():
    # The call meets 200 texts, then Python code (utcoffset) drops the list's only references
    # to them and makes new texts of the same lengths where the walk goes next: the allocator
    # hands the new objects the freed addresses unless the call still holds the old ones.
    # Every new text must be written as itself.
    old = [fresh(f"old{i:04d}") for i in range(200)]
    blobs = [f"new{i:04d}".encode() for i in range(200)]
    holder = {}

    def swap():
        items = holder["items"]
        del old[:]
        items[:200] = [None] * 200
        items[201:] = [None] * 200  # the old texts are gone, unless the call holds them
        for i, blob in enumerate(blobs):
            items[201 + i] = blob.decode()

    items = old[:] + [dt.datetime(2024, 1, 2, tzinfo=Zone(swap))] + old[:]
    holder["items"] = items
    out, _ = quillbin.unpack(quillbin.pack(items, *ARGS), 1, 0)
    assert out[:200] == [f"old{i:04d}" for i in range(200)]
    assert out[201:] == [f"new{i:04d}" for i in range(200)]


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


@pytest.mark.parametrize("value", [VARIED, COLUMNS["dict keys and values"]], ids=["varied", "dict"])
def test_remembered_bytes_in_a_file_match_pack(value):
    # packf's buffer fills up many times, so remembered texts also meet a buffer without room.
    out = io.BytesIO()
    quillbin.packf(out, value, 1, 0, 268435455.0, 100)
    assert out.getvalue() == quillbin.pack(value, *ARGS)
