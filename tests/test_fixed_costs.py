"""The writer's caches are kept per thread from call to call and left empty by each call. A call
must write the same bytes whatever ran before it on the thread (small or large calls, a call that
failed, the same text objects again), whatever Python code it runs in the middle packs meanwhile
(a nested call from write(), utcoffset() or __index__), and however threads interleave."""

import pytest

import quillbin
from test_pack_model import model_pack

ARGS = (1, 0, 268435455.0, 100)


def expected(value):
    return b"\x01" + model_pack(value, 268435455.0, 100)


# Shared objects, so that a later call meets the same text objects (the memo of the text cache
# is keyed by identity) with different entries behind each index.
ALPHA, DELTA, GAMMA = "alpha", "delta", "gamma"
MANY = [f"word{i:03d}" for i in range(300)]

# Each row: values packed one after another on one thread. Every call must match the model.
SEQUENCES = {
    # The second call's first use of a value from the first call is its literal, not a reference.
    "few entries then the same values": [
        [ALPHA, 123456, 1.5, ALPHA],
        [ALPHA, 123456, 1.5, ALPHA, 123456, 1.5],
    ],
    # Index 1 was DELTA's in the first call and has no entry in the second: the memo still
    # remembers DELTA at index 1, with a text of the same length as GAMMA at index 0.
    "memo index without an entry": [
        [ALPHA, DELTA, ALPHA, DELTA],
        [GAMMA, DELTA, GAMMA, DELTA],
        [DELTA, ALPHA, GAMMA, DELTA, ALPHA],
    ],
    # More entries than the partial clear handles, then a few, then full caches (frozen at 255).
    "large, small, full, small": [
        MANY[:100] + MANY[:100] + [float(i) + 0.5 for i in range(100)] + list(range(20000, 20100)) * 2,
        [MANY[5], MANY[50], MANY[5], 20005, 20005, 5.5, 5.5],
        MANY + MANY + [float(i) + 0.25 for i in range(300)] * 2 + list(range(30000, 30300)) * 2,
        [MANY[299], MANY[0], MANY[299], 30299, 30299, 299.25, 299.25],
    ],
    "a call without cached values in between": [
        [ALPHA, 123456, 2.5],
        [1, "a", None, [], {}],
        [2.5, 123456, ALPHA, ALPHA, 123456, 2.5],
    ],
}


@pytest.mark.parametrize("sequence", SEQUENCES.values(), ids=SEQUENCES.keys())
def test_calls_in_sequence_match_the_model(sequence):
    for value in sequence:
        assert quillbin.pack(value, *ARGS) == expected(value)


def test_a_failed_call_leaves_no_entries_behind():
    with pytest.raises(AttributeError, match="Unsupported type"):
        quillbin.pack([ALPHA, DELTA, 123456, 1.5, object()], *ARGS)
    value = [GAMMA, DELTA, ALPHA, 123456, 1.5, DELTA, ALPHA, 123456, 1.5]
    assert quillbin.pack(value, *ARGS) == expected(value)


# Run in a child: a nested call that reached the outer call's tables could read past them.
REENTRANT = r'''
import datetime as dt

import quillbin
from test_pack_model import model_pack
from zones import HookZone as Zone  # runs its hook once, from the first utcoffset()

ARGS = (1, 0, 268435455.0, 100)


def expected(value):
    return b"\x01" + model_pack(value, 268435455.0, 100)


# All three caches in use before and after `middle`: entries admitted before it are referred to
# after it, and new ones admitted.
def tree(word, number, ratio, middle):
    return [word, number, ratio, word + "!", word, number, ratio, middle,
            word, number, ratio, word + "?", number + 1, ratio * 3, word + "?", number + 1, ratio * 3]


# Same lengths as the outer tree's values, other values: a shared table would give wrong indices.
INNER = tree("gamma", 654321, 2.25, None)
INNER_2 = tree("omega", 987654, 4.75, ["omega", 987654])
nested = []


def pack_inner():
    nested.append(quillbin.pack(INNER, *ARGS))


class Index:
    """An argument whose __index__ packs INNER_2 and then gives `value`."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        nested.append(quillbin.pack(INNER_2, *ARGS))
        return self.value


class Sink:
    """Collects the stream; runs `hook` from its first write()."""

    def __init__(self, hook):
        self.chunks, self.hook = [], hook

    def write(self, chunk):
        if self.hook:
            hook, self.hook = self.hook, None
            hook()
        self.chunks.append(bytes(chunk))
        return len(chunk)

    def flush(self):
        pass


def zoned(hook):
    return tree("alpha", 123456, 1.5, dt.datetime(2026, 1, 2, 3, 4, 5, tzinfo=Zone(hook)))


DOOR = {door!r}
if DOOR == "write":
    # The large bytes value makes packf write the buffered head of the stream mid-walk.
    outer = tree("alpha", 123456, 1.5, b"x" * 10000)
    sink = Sink(pack_inner)
    quillbin.packf(sink, outer, *ARGS)
    assert b"".join(sink.chunks) == expected(outer)
    inner_values = [INNER]
elif DOOR == "utcoffset":
    assert quillbin.pack(zoned(pack_inner), *ARGS) == quillbin.pack(zoned(None), *ARGS)
    inner_values = [INNER]
elif DOOR == "__index__":
    outer = tree("alpha", 123456, 1.5, "middle")
    assert quillbin.pack(outer, Index(1), *ARGS[1:]) == expected(outer)
    inner_values = [INNER_2]
elif DOOR == "__index__ within utcoffset":
    # Three calls deep: the outer call's tables are taken, the middle call takes its own after
    # its argument's __index__ has packed INNER_2 with tables of its own too.
    def pack_inner_with_index():
        nested.append(quillbin.pack(INNER, Index(1), *ARGS[1:]))

    assert quillbin.pack(zoned(pack_inner_with_index), *ARGS) == quillbin.pack(zoned(None), *ARGS)
    inner_values = [INNER_2, INNER]
assert nested == [expected(v) for v in inner_values], (nested, inner_values)
# The thread's tables are free and empty again.
for value in inner_values + [tree("alpha", 123456, 1.5, None)]:
    assert quillbin.pack(value, *ARGS) == expected(value)
print("ok")
'''


@pytest.mark.parametrize("door", ["write", "utcoffset", "__index__", "__index__ within utcoffset"])
def test_nested_calls_write_what_they_write_alone(run_python, door):
    result = run_python(REENTRANT.replace("{door!r}", repr(door)))
    assert result.returncode == 0 and result.stdout == "ok\n", result.stderr


THREADS = r'''
import threading
import time

import quillbin
from test_pack_model import model_pack

ARGS = (1, 0, 268435455.0, 100)


class YieldingSink:
    """Hands the interpreter to other threads on every write(), in the middle of the walk."""

    def __init__(self):
        self.chunks = []

    def write(self, chunk):
        time.sleep(0)
        self.chunks.append(bytes(chunk))
        return len(chunk)

    def flush(self):
        pass


def values_of(t):
    words = [f"t{t}w{i}" for i in range(40)]
    small = [words[0], 100000 + t, t + 0.5, words[0], 100000 + t, t + 0.5]
    ratios = [float(i) + t / 8 for i in range(60)]
    large = words * 3 + [b"y" * 9000] + ratios * 2 + list(range(20000 + t, 20060 + t)) * 2
    return [small, large]


failures = []


def run(t):
    values = values_of(t)
    wanted = [b"\x01" + model_pack(v, 268435455.0, 100) for v in values]
    for _ in range(150):
        for value, want in zip(values, wanted):
            if quillbin.pack(value, *ARGS) != want:
                failures.append((t, "pack"))
            sink = YieldingSink()
            quillbin.packf(sink, value, *ARGS)
            if b"".join(sink.chunks) != want:
                failures.append((t, "packf"))


threads = [threading.Thread(target=run, args=(t,)) for t in range(4)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
assert not failures, failures[:5]
print("ok")
'''


def test_threads_packing_at_once_match_the_model(run_python):
    result = run_python(THREADS)
    assert result.returncode == 0 and result.stdout == "ok\n", result.stderr
