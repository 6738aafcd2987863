"""pack and packf against Python code that runs in the middle of the walk: a file-like object's
write() and flush(), the object write() returns, a signal handler run between retries of an
interrupted write(), and a tzinfo's utcoffset, key and str(key). Such code may drop, replace or
resize what is being written. The call must then either raise the container's RuntimeError or
write exactly the stream of a value that was there; never crash, never another object's bytes.

Each case runs in a fresh interpreter: a fault here is a use of freed memory, which can kill the
process. Python code that drops an object also allocates objects of the same size at once, so
that freed memory is taken over by other bytes and a read of it shows in the output."""

import io

import pytest

import quillbin

# Run before each case. A case builds `value` and a sink (or picks `pack`), and ends with check().
PRELUDE = r'''
import datetime as dt
import functools
import io
import operator
import signal
import _thread

import quillbin

KEEP = []


def text(seed, size):
    """An ASCII text of `size` bytes, different for every seed."""
    return (f"<{seed}>" * size)[:size]


def blob(seed, size):
    return text(seed, size).encode()


def refill(size, count=8):
    """Takes over memory just freed by up to `count` texts or bytes of `size` bytes."""
    KEEP.extend(["~" * size for _ in range(count)] + [b"~" * size for _ in range(count)])


# A finished generator raises whatever is thrown into it without running any code.
finished = (x for x in ())
next(finished, None)


def trip_then_interrupt(hook):
    """Makes SIGUSR1 pending and raises InterruptedError in one chain of C calls: no bytecode runs
    in between, so the handler (which runs `hook`) cannot run inside write() and is run by the
    next check for signals, the one between two attempts of the interrupted write()."""
    signal.signal(signal.SIGUSR1, lambda *_: hook())
    functools.reduce(operator.is_, map(operator.call, [
        functools.partial(_thread.interrupt_main, signal.SIGUSR1),
        functools.partial(finished.throw, InterruptedError)]), None)


class Count:
    """What write() returns: the count, through __index__; runs `hook` in __index__ or when freed."""

    def __init__(self, count, hook, door):
        self.count, self.hook, self.door = count, hook, door

    def __index__(self):
        if self.door == "index":
            self.hook()
        return self.count

    def __del__(self):
        if self.door == "finalizer":
            self.hook()


class Sink:
    """Keeps what write() accepts. write() accepts at most `short` bytes a call (all when None);
    its call number `at` runs `hook` through `door`: in write() itself, in the result's __index__
    or finalizer, or in a signal handler between that call and its retry. Door "flush": in flush()."""

    def __init__(self, hook, at=1, short=None, door="write"):
        self.hook, self.at, self.short, self.door = hook, at, short, door
        self.calls, self.data = 0, bytearray()

    def write(self, chunk):
        self.calls += 1
        fire = self.hook is not None and self.calls == self.at and self.door != "flush"
        if fire and self.door == "write":
            self.hook()
        if fire and self.door == "signal":
            trip_then_interrupt(self.hook)
        n = len(chunk) if self.short is None else min(self.short, len(chunk))
        self.data += chunk[:n] if isinstance(chunk, bytes) else chunk[:n].encode()
        return Count(n, self.hook, self.door) if fire else n

    def flush(self):
        if self.door == "flush":
            self.hook()


class TextSink(io.TextIOBase, Sink):
    __init__, write, flush = Sink.__init__, Sink.write, Sink.flush


class Zone(dt.tzinfo):
    """A UTC offset of zero. Runs `hook` once from `door`: utcoffset(None) (a zone without key),
    utcoffset(dt) (called by the datetime's timestamp()), the `key` attribute or str() of it."""

    def __init__(self, door, hook=None):
        self.door, self.hook = door, hook

    def fire(self, door):
        if door == self.door and self.hook:
            hook, self.hook = self.hook, None
            hook()

    def utcoffset(self, when):
        self.fire("utcoffset" if when is None else "timestamp")
        return dt.timedelta(0)

    def __getattr__(self, name):
        if name == "key" and self.door in ("key", "str"):
            self.fire("key")
            return Key(self)
        raise AttributeError(name)


class Key:
    def __init__(self, zone):
        self.zone = zone

    def __str__(self):
        self.zone.fire("str")
        return "Etc/Hostile"


def when(door, hook=None):
    return dt.datetime(2024, 5, 6, 7, 8, 9, tzinfo=Zone(door, hook))


class Raises:
    """The outcome of a RuntimeError with `message`; what reached the file is a prefix of the
    stream of `of` (None: not checked; pack writes nothing)."""

    def __init__(self, message, of=None):
        self.message, self.of = message, of


def pack(value):
    return quillbin.pack(value, 7, 0, 0.0, 0)


def check(sink, value, *outcomes):
    """Packs `value` (into `sink`, or in memory when it is None); the result must be one of
    `outcomes`: a Raises, or a value whose stream is exactly what was written."""
    try:
        if sink is None:
            data = pack(value)
        else:
            assert quillbin.packf(sink, value, 7, 0, 0.0, 0) is None
            data = bytes(sink.data)
        raised = None
    except RuntimeError as error:
        data = None if sink is None else bytes(sink.data)
        raised = str(error)
    for outcome in outcomes:
        if isinstance(outcome, Raises):
            if raised == outcome.message and (outcome.of is None or pack(outcome.of).startswith(data)):
                print("ok")
                return
        elif raised is None and data == pack(outcome):
            print("ok")
            return
    raise AssertionError(f"raised {raised!r}; wrote {data!r:.300}")
'''


def run_case(run_python, source):
    out = run_python(PRELUDE + source, timeout=120)
    assert out.returncode == 0 and out.stdout == "ok\n", out.stdout + out.stderr


# --- write() dropping what is being written --------------------------------------------------
#
# 20000 bytes go to write() straight from the object, over several calls when write() takes
# 1000 at a time; 5000 bytes are copied into the 8192-byte buffer after the buffer was handed
# over (the first write() call comes from that hand-over). `splits(old, new, n)`: the list read
# before and after a change of every element, as each element is read when it is reached.

WRITE_CASES = {
    "list: long text replaced by one of the same size": """
value = [text(0, 20000), "tail"]
sink = Sink(lambda: (value.__setitem__(0, text(1, 20000)), refill(20000)))
check(sink, value, [text(0, 20000), "tail"])
""",
    "list: long text replaced by a short one between two short writes": """
value = [text(0, 20000), "tail"]
sink = Sink(lambda: (value.__setitem__(0, "x"), refill(20000)), at=3, short=1000)
check(sink, value, [text(0, 20000), "tail"])
""",
    "list: long bytes replaced by bytes of the same size between two short writes": """
value = [blob(0, 20000), "tail"]
sink = Sink(lambda: (value.__setitem__(0, blob(1, 20000)), refill(20000)), at=2, short=1000)
check(sink, value, [blob(0, 20000), "tail"])
""",
    "list: every 5000-byte text replaced": """
value = [text(i, 5000) for i in range(4)]
sink = Sink(lambda: (value.__setitem__(slice(None), [text(9 + i, 5000) for i in range(4)]), refill(5000)))
check(sink, value, *[[text(i, 5000) for i in range(k)] + [text(9 + i, 5000) for i in range(k, 4)]
                     for k in range(1, 5)])
""",
    "list: every 5000-byte bytes replaced": """
value = [blob(i, 5000) for i in range(4)]
sink = Sink(lambda: (value.__setitem__(slice(None), [blob(9 + i, 5000) for i in range(4)]), refill(5000)))
check(sink, value, *[[blob(i, 5000) for i in range(k)] + [blob(9 + i, 5000) for i in range(k, 4)]
                     for k in range(1, 5)])
""",
    "list: cleared while a long text is written": """
value = [text(0, 20000), "tail"]
sink = Sink(lambda: (value.clear(), refill(20000)), at=2, short=1000)
check(sink, value, Raises("list changed size during iteration", of=[text(0, 20000), "tail"]))
""",
    "list: cleared while a 5000-byte bytes is copied": """
value = [blob(0, 5000), blob(1, 5000), "tail"]
sink = Sink(lambda: (value.clear(), refill(5000)))
check(sink, value, Raises("list changed size during iteration", of=[blob(0, 5000), blob(1, 5000), "tail"]))
""",
    "dict: long text value replaced by one of the same size": """
value = {"a": text(0, 20000), "b": 1}
sink = Sink(lambda: (value.__setitem__("a", text(1, 20000)), refill(20000)), at=2, short=1000)
check(sink, value, {"a": text(0, 20000), "b": 1})
""",
    "dict: every 5000-byte bytes value replaced": """
value = {f"k{i}": blob(i, 5000) for i in range(4)}
sink = Sink(lambda: (value.update({f"k{i}": blob(9 + i, 5000) for i in range(4)}), refill(5000)))
check(sink, value, *[{f"k{i}": blob(i if i < k else 9 + i, 5000) for i in range(4)} for k in range(1, 5)])
""",
    "dict: long text key replaced by one of the same size": """
value = {text(0, 20000): 1, "z": 2}
sink = Sink(lambda: (value.pop(text(0, 20000)), value.__setitem__(text(1, 20000), 1), refill(20000)),
            at=2, short=1000)
check(sink, value, Raises("dictionary keys changed during iteration", of={text(0, 20000): 1, "z": 2}))
""",
    "dict: cleared while a 5000-byte key is copied": """
value = {text(0, 5000): 1, text(1, 5000): 2, "z": 3}
sink = Sink(lambda: (value.clear(), refill(5000)))
check(sink, value, Raises("dictionary changed size during iteration",
                          of={text(0, 5000): 1, text(1, 5000): 2, "z": 3}))
""",
    "set: cleared while its long bytes is written": """
value = {blob(0, 20000)}
sink = Sink(lambda: (value.clear(), refill(20000)), at=2, short=1000)
check(sink, value, Raises("Set changed size during iteration", of={blob(0, 20000)}))
""",
    "tuple: dropped from its list while its long text is written": """
value = [(text(0, 20000), "t"), "tail"]
sink = Sink(lambda: (value.__setitem__(0, None), refill(20000)), at=2, short=1000)
check(sink, value, [(text(0, 20000), "t"), "tail"])
""",
    "nested list: its long bytes replaced and the list dropped while it is written": """
value = {"inner": [blob(0, 20000), "t"], "z": 1}
sink = Sink(lambda: (value["inner"].__setitem__(0, blob(1, 20000)), value.__setitem__("inner", None),
                     refill(20000)), at=2, short=1000)
check(sink, value, {"inner": [blob(0, 20000), "t"], "z": 1})
""",
    "nested lists: both cleared while a 5000-byte text is copied": """
value = [[text(0, 5000), text(1, 5000)], "tail"]
sink = Sink(lambda: (value[0].clear(), value.clear(), refill(5000)))
check(sink, value, Raises("list changed size during iteration", of=[[text(0, 5000), text(1, 5000)], "tail"]))
""",
    # A text-mode object takes only valid UTF-8: texts of 16 to 127 bytes, counts below 128.
    "text mode: every 100-byte text of a list replaced": """
value = [text(i, 100) for i in range(120)]
sink = TextSink(lambda: (value.__setitem__(slice(None), [text(500 + i, 100) for i in range(120)]), refill(100, 240)))
check(sink, value, *[[text(i if i < k else 500 + i, 100) for i in range(120)] for k in range(1, 121)])
""",
    "text mode: dict of 100-byte texts cleared": """
value = {f"k{i}": text(i, 100) for i in range(120)}
sink = TextSink(lambda: (value.clear(), refill(100, 240)))
check(sink, value, Raises("dictionary changed size during iteration",
                          of={f"k{i}": text(i, 100) for i in range(120)}))
""",
}

# write() runs while an inner list's own head is handed over: 8191 bytes fill the buffer, so the
# list's 2-byte head no longer fits, and the list changes before its first element is read. A
# list of another size raises; one of the same size is written with the items it has then.
CHANGED_SIZE = 'Raises("list changed size during iteration", of=[blob(0, 8186), {items}])'
for name, items, change, outcome in [
    ("floats, cleared", "[1.5] * 40", "inner.clear()", CHANGED_SIZE),
    ("floats, cut to three", "[i + 0.5 for i in range(40)]", "inner.__delitem__(slice(3, None))", CHANGED_SIZE),
    ("floats, cut to thirty", "[i + 0.5 for i in range(40)]", "inner.__delitem__(slice(30, None))", CHANGED_SIZE),
    ("floats, grown", "[1.5] * 40", "inner.extend([2.5] * 8)", CHANGED_SIZE),
    ("floats, replaced at the same size", "[i + 0.5 for i in range(40)]",
     "inner.__setitem__(slice(None), [i + 9.25 for i in range(40)])", "[blob(0, 8186), [i + 9.25 for i in range(40)]]"),
    ("texts, cleared", "['abc'] * 40", "inner.clear()", CHANGED_SIZE),
]:
    WRITE_CASES[f"inner list of {name} while its head is handed over"] = f"""
inner = {items}
value = [blob(0, 8186), inner]
sink = Sink(lambda: ({change}, refill(16)))
check(sink, value, {outcome.format(items=items)})
"""


@pytest.mark.parametrize("source", WRITE_CASES.values(), ids=WRITE_CASES.keys())
def test_write_changing_what_is_being_written(run_python, source):
    run_case(run_python, source)


# --- the other doors of a write() call -------------------------------------------------------
#
# The long text is being handed over 1000 bytes a call when the second call runs the hook
# through the door. After flush() nothing is written any more, so the value as it was is there.

DOORS = ["write", "index", "finalizer", "signal", "flush"]
CHANGES = {
    "replaced": ("value.__setitem__(0, text(1, 20000))", "[text(0, 20000), 'tail']"),
    "cleared": ("value.clear()",
                "Raises('list changed size during iteration', of=[text(0, 20000), 'tail'])"),
}


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("door", DOORS)
def test_write_call_doors(run_python, door, change):
    action, outcome = CHANGES[change]
    if door == "flush":
        outcome = "[text(0, 20000), 'tail']"
    run_case(run_python, f"""
value = [text(0, 20000), "tail"]
sink = Sink(lambda: ({action}, refill(20000)), at=2, short=1000, door={door!r})
check(sink, value, {outcome})
""")


def test_signal_handler_that_raises_ends_the_retries(run_python):
    run_case(run_python, """
def stop():
    raise KeyboardInterrupt
value = [text(0, 20000), "tail"]
sink = Sink(stop, at=2, short=1000, door="signal")
try:
    quillbin.packf(sink, value, 7, 0, 0.0, 0)
except KeyboardInterrupt:
    assert sink.calls == 2 and pack(value).startswith(bytes(sink.data))
    print("ok")
""")


# --- a tzinfo's methods ----------------------------------------------------------------------
#
# Python code in the zone runs while the datetime is written, in pack as in packf. It drops the
# datetime itself and replaces what follows (read when reached), clears the list, or replaces
# the value of the dict entry whose key is the datetime (written after the key, as it was).

ZONE_DOORS = ["utcoffset", "timestamp", "key", "str"]
ZONE_CHANGES = {
    "list replaced": """
value = [when(door), text(0, 5000), "tail"]
value[0].tzinfo.hook = lambda: (value.__setitem__(slice(0, 2), [None, text(1, 5000)]), refill(5000))
check(sink, value, [when(door), text(1, 5000), "tail"])
""",
    "list cleared": """
value = [text(0, 5000), when(door), "tail"]
value[1].tzinfo.hook = lambda: (value.clear(), refill(5000))
check(sink, value, Raises("list changed size during iteration", of=None if sink is None else
                          [text(0, 5000), when(door), "tail"]))
""",
    "list of floats cut after its first element": """
value = [when(door)] + [i + 0.5 for i in range(40)]
value[0].tzinfo.hook = lambda: (value.__delitem__(slice(3, None)), refill(16))
check(sink, value, Raises("list changed size during iteration", of=None if sink is None else
                          [when(door)] + [i + 0.5 for i in range(40)]))
""",
    "dict value replaced": """
value = {when(door): text(0, 5000), "z": blob(0, 20000)}
next(iter(value)).tzinfo.hook = lambda: ([value.__setitem__(k, blob(1, 20000) if k == "z" else text(1, 5000))
                                          for k in list(value)], refill(5000), refill(20000))
check(sink, value, {when(door): text(0, 5000), "z": blob(1, 20000)})
""",
}


@pytest.mark.parametrize("target", ["pack", "packf"])
@pytest.mark.parametrize("change", ZONE_CHANGES)
@pytest.mark.parametrize("door", ZONE_DOORS)
def test_zone_code_changing_the_value(run_python, door, change, target):
    sink = "None" if target == "pack" else "Sink(None)"
    run_case(run_python, f"door = {door!r}\nsink = {sink}\n" + ZONE_CHANGES[change])


# --- the write() call pattern ----------------------------------------------------------------


class Chunks:
    """Records the length of every chunk; write() accepts at most `short` bytes a call."""

    def __init__(self, short=None):
        self.short, self.lengths, self.data = short, [], bytearray()

    def write(self, chunk):
        self.lengths.append(len(chunk))
        n = len(chunk) if self.short is None else min(self.short, len(chunk))
        self.data += chunk[:n] if isinstance(chunk, bytes) else chunk[:n].encode()
        return n

    def flush(self):
        pass


# A piece (text or bytes) of up to 8191 bytes goes through the buffer, which is handed over
# first when the piece does not fit; from 8192 bytes on it goes to write() as one chunk from the
# object itself, resumed after a short count with the rest. The protocol byte and the piece's
# head take 4 bytes; a 5000-byte text before it, with the list's tag, 5008.
@pytest.mark.parametrize(
    "size, before, short, lengths",
    [
        (8187, False, None, [8191]),
        (8188, False, None, [8192]),
        (8189, False, None, [4, 8189]),
        (8191, False, None, [4, 8191]),
        (8192, False, None, [4, 8192]),
        (8193, False, None, [4, 8193]),
        (3184, True, None, [8192]),
        (3185, True, None, [5008, 3185]),
        (8191, True, None, [5008, 8191]),
        (8192, True, None, [5008, 8192]),
        (8191, False, 3000, [4, 8191, 5191, 2191]),
        (9000, False, 3000, [4, 9000, 6000, 3000]),
        (9000, True, 3000, [5008, 2008, 9000, 6000, 3000]),
    ],
)
@pytest.mark.parametrize("kind", ["text", "bytes"])
def test_packf_write_pattern_around_the_buffer_size(kind, size, before, short, lengths):
    piece = "y" * size if kind == "text" else b"y" * size
    value = ["x" * 5000, piece] if before else piece
    out = Chunks(short)
    quillbin.packf(out, value, 7, 0, 0.0, 0)
    assert out.lengths == lengths
    assert bytes(out.data) == quillbin.pack(value, 7, 0, 0.0, 0)


class TextChunks(io.TextIOBase, Chunks):
    __init__, write, flush = Chunks.__init__, Chunks.write, Chunks.flush


def test_packf_text_mode_write_pattern():
    # Texts of 16 to 127 bytes are valid UTF-8 with their heads: the buffer reaches a text-mode
    # object as str chunks, and a short count of characters resumes at the next one.
    value = [("t%03d" % i) * 25 for i in range(100)]
    out = TextChunks(3000)
    quillbin.packf(out, value, 7, 0, 0.0, 0)
    assert out.lengths == [8165, 5165, 2165, 2038]
    assert bytes(out.data) == quillbin.pack(value, 7, 0, 0.0, 0)
