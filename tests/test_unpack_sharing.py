"""unpack and unpackf: equal short ASCII literals within one call come back as one str object."""

import datetime as dt
import json
import os
import random
import sys
import textwrap

import pytest

import quillbin
from wire import varint

# Longest literal that is shared, in UTF-8 bytes.
SHARE_MAX = 32
# Distinct texts that fill the writer's string cache, so that later texts travel as literals.
FILLER = [f"filler{i:04d}" for i in range(255)]


def roundtrip(value):
    out, end = quillbin.unpack(quillbin.pack(value, 1, 0, 268435455.0, 100), 1, 0)
    return out


def after_full_cache(words):
    """`words` as they come back when they follow a full string cache (all literals)."""
    out = roundtrip(FILLER + list(words))
    assert out[:255] == FILLER
    return out[255:]


@pytest.mark.parametrize("length", [2, 3, 4, 7, 8, 9, 16, 17, 24, SHARE_MAX])
def test_equal_literals_are_one_object(length):
    a, b = "a" * (length - 1) + "x", "a" * (length - 1) + "y"
    out = after_full_cache([a, b, a, b, a])
    assert out == [a, b, a, b, a]
    assert all(type(s) is str for s in out)
    assert out[0] is out[2] is out[4]
    assert out[1] is out[3]
    assert out[0] is not out[1]


@pytest.mark.parametrize("word", ["x", "y" * (SHARE_MAX + 1), "é", "ab\u00e9", "\u20ac\u20ac", "\U0001f600ab"],
                         ids=["1 byte", "over the longest", "latin-1", "mixed", "two-byte kind", "four-byte kind"])
def test_texts_outside_the_shared_range_stay_correct(word):
    out = after_full_cache([word, word, "other", word])
    assert out == [word, word, "other", word]
    assert all(type(s) is str for s in out)


def test_texts_sharing_most_bytes_are_told_apart():
    # Same length, one middle byte apart, and the same head and tail: many of these land near
    # each other in any table keyed on the ends, and each must still come back as itself.
    words = [f"k{'a' * 8}{chr(33 + i)}{'b' * 8}z" for i in range(90)]
    words += [f"k{chr(33 + i)}{chr(33 + j)}z" for i in range(30) for j in range(30)]
    # Each word twice in a row, so that lookups find something from the start.
    stream = [w for w in words for _ in range(2)]
    out = after_full_cache(stream)
    assert out == stream
    # Only a bounded number of texts is kept: most of those met first are shared, and no two
    # different texts are ever confused (the equality above).
    shared = sum(out[2 * i] is out[2 * i + 1] for i in range(len(words)))
    assert shared >= len(words) // 2


def test_many_distinct_literals_then_repeats():
    # More distinct literals than any small table holds, then all of them again.
    words = [f"w{i:05d}" for i in range(5000)]
    out = after_full_cache(words + words)
    assert out == words + words


def test_sharing_holds_through_a_long_repeating_stream():
    # Many first sightings (each a miss) among repeats, and runs without a miss: sharing must
    # not be given up, up to the last literal.
    rng = random.Random(5)
    vocabulary = [f"t{i:03d}" for i in range(300)]
    words = [rng.choice(vocabulary) for _ in range(20000)]
    out = after_full_cache(words)
    assert out == words
    # A few words may find no free slot near their bucket and be made each time; the rest of
    # the tail is shared, where a table given up would make each of the 2000 apart.
    assert len({id(s) for s in out[-2000:]}) < 600


@pytest.mark.parametrize("before", [
    [],
    ["seen", "seen"],  # one hit, then no more: the rate check gives up later
], ids=["no hit", "rare hits"])
def test_literals_that_do_not_repeat_turn_sharing_off(before):
    unique = [f"u{i:05d}" for i in range(3000)]
    stream = before + unique + ["u00000", "seen", "\u00e9" * 2, "x", "ab", "ab"]
    out = after_full_cache(stream)
    assert out == stream
    assert [type(s) for s in out] == [str] * len(out)
    # Texts met while the table was on come back as new objects once it is off.
    assert out[-6] is not out[len(before)]
    assert out[-5] is not out[0]
    assert out[-2] is not out[-1]


def test_literal_dict_keys_are_shared_with_values():
    keys = ["name", "value", "kind"]
    rows = [{k: f"{k}-{i % 3}" for k in keys} for i in range(30)]
    out = after_full_cache([rows])[0]
    assert out == rows
    for row in out[1:]:
        for k0, k1 in zip(out[0], row):
            assert k0 is k1
    assert out[0]["name"] is out[3]["name"]


def test_sharing_is_per_call():
    first = after_full_cache(["hello", "hello"])
    second = after_full_cache(["hello", "hello"])
    assert first[0] is first[1]
    assert second[0] is second[1]
    assert first[0] is not second[0]


@pytest.mark.parametrize("value", [
    [],
    ["", "a", "ab", "ab", "a" * SHARE_MAX, "a" * (SHARE_MAX + 1)],
    FILLER + ["ab", "ba", "ab", ("ab", "ba"), {"ab": "ba", "ba": ["ab"]}, {"ab", "ba"}],
    FILLER + [f"t{i % 37:02d}" for i in range(3000)],
    FILLER + [f"u{i}" for i in range(3000)] + ["u1", "u2999"],
    FILLER + ["é" * 3, "\u20ac" * 5, "é" * 3, b"ab", b"ab", 5, 2.5, None, True],
    FILLER + [dt.datetime(2024, 1, 2, 3, 4, 5), "2024", "2024"],
    {f"key{i % 300:03d}-{j}": [f"v{i % 7}"] * 3 for i in range(300) for j in range(2)},
], ids=["empty", "bounds", "containers", "repeating", "unique then repeats", "mixed kinds", "datetime",
        "dict keys"])
def test_roundtrip_equals_input(value):
    out = roundtrip(value)
    assert out == value
    assert type(out) is type(value)
    if isinstance(value, list):
        assert [type(v) for v in out] == [type(v) for v in value]


def test_unpackf_shares_literals(tmp_path):
    words = ["alpha", "beta", "gamma"] * 50
    path = tmp_path / "f"
    path.write_bytes(quillbin.pack(FILLER + words, 1, 0, 268435455.0, 100))
    fd = os.open(path, os.O_RDONLY)
    try:
        out, end = quillbin.unpackf(fd, 1, 0)
    finally:
        os.close(fd)
    assert out == FILLER + words
    tail = out[255:]
    assert tail[0] is tail[3] and tail[1] is tail[4] and tail[2] is tail[5]


def test_mapped_file_rewritten_while_unpacking_gives_valid_texts(run_python, tmp_path):
    # Another thread rewrites the literal texts in place (same length, so the stream's shape
    # holds) with other ASCII and with bytes that are not UTF-8, while unpackf reads the file
    # over and over: every result is a list of valid str of the right length drawn from the
    # written bytes, or a clean UnicodeDecodeError; never a crash or a broken str.
    path = tmp_path / "shared"
    source = textwrap.dedent(f"""
        import os, threading
        import quillbin
        FILLER = [f"filler{{i:04d}}" for i in range(255)]
        words = ["abcdefgh", "ijklmnop", "abcdefgh", "qrstuvwx"] * 200
        stream = quillbin.pack(FILLER + words, 1, 0, 268435455.0, 100)
        path = {str(path)!r}
        with open(path, "wb") as f:
            f.write(stream)
        start = stream.index(b"abcdefgh", stream.index(b"filler0254")) - 1
        spots = [i for i in range(start, len(stream)) if stream[i] == 0x30]  # the length-8 text tag
        stop = threading.Event()
        patterns = [b"abcdefgh", b"ijklmnop", b"\\xff" * 8, b"zzzzzzzz"]
        def writer():
            wfd = os.open(path, os.O_WRONLY)
            k = 0
            while not stop.is_set():
                for s in spots[k % 3::3]:
                    os.pwrite(wfd, patterns[k % len(patterns)], s + 1)
                k += 1
            os.close(wfd)
        t = threading.Thread(target=writer)
        t.start()
        allowed = set("abcdefghijklmnopqrstuvwxz")
        fd = os.open(path, os.O_RDONLY)
        good = bad = 0
        try:
            for _ in range(300):
                try:
                    out, end = quillbin.unpackf(fd, 1, 0)
                except UnicodeDecodeError:
                    bad += 1
                    continue
                good += 1
                assert out[:255] == FILLER
                for s in out[255:]:
                    assert type(s) is str and len(s) == 8 and set(s) <= allowed, repr(s)
                    assert s == s.encode("ascii").decode("ascii")
        finally:
            stop.set()
            t.join()
            os.close(fd)
        print("ok", good, bad)
    """)
    done = run_python(source)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("ok ")


# --- hand-built streams, every literal length --------------------------------------------------


def literal(text):
    """A str literal in its shortest form: the empty-str tag, the folded 1..15-byte tag, or the
    long form with its varint length."""
    if not text:
        return b"\x04"
    if len(text) <= 15:
        return bytes([40 + len(text)]) + text
    return b"\x0d" + varint(len(text)) + text


def literal_list(texts):
    """A list stream of the filler (which fills the string cache) then `texts` as raw bytes."""
    items = [w.encode() for w in FILLER] + list(texts)
    return b"\x01\x0e" + varint(len(items)) + b"".join(literal(t) for t in items)


def one_byte_apart(text):
    """`text` with its first, middle and last byte replaced in turn."""
    out = []
    for at in sorted({0, len(text) // 2, len(text) - 1}):
        changed = bytearray(text)
        changed[at] = ord("Z") if changed[at] != ord("Z") else ord("Y")
        out.append(bytes(changed))
    return out


@pytest.mark.parametrize("make", [
    lambda n: bytes(b"abcdefghij"[i % 10] for i in range(n)),
    lambda n: ("é" * n).encode()[:n],          # two-byte UTF-8, cut inside a character when n is odd
    lambda n: b"\xff" * n,                      # never UTF-8
    lambda n: b"a" * (n - 1) + b"\x80"[:n],     # ASCII but for a stray continuation byte at the end
], ids=["ascii", "two-byte", "invalid", "stray last byte"])
def test_literals_of_every_length_read_as_their_bytes_decode(make):
    # Each length from empty to past the longest shared one, repeated and interleaved with
    # texts one byte apart from it: the result is exactly the strict UTF-8 decoding of every
    # literal, or UnicodeDecodeError when one is not UTF-8.
    for n in range(41):
        text = make(n)
        texts = [text, text]
        for other in one_byte_apart(text) if n else []:
            texts += [other, text, other]
        try:
            expected = [t.decode() for t in texts]
        except UnicodeDecodeError:
            with pytest.raises(UnicodeDecodeError):
                quillbin.unpack(literal_list(texts), 1, 0)
            continue
        out, end = quillbin.unpack(literal_list(texts), 1, 0)
        assert out[255:] == expected, n
        assert all(type(s) is str and s.encode() == t for s, t in zip(out[255:], texts)), n


# Texts that fall into one bucket of the table with the same hash bits in their slot (found by
# search under the table's hash), and five texts of one bucket, one more than a bucket's run.
FULL_COLLISIONS = [("xyabBl", "xyab30"), ("xyabBm", "xyab31")]
ONE_BUCKET = ["w00237", "w03302", "w03882", "w05817", "w06109"]


def test_texts_that_collide_in_the_table_stay_apart():
    for a, b in FULL_COLLISIONS:
        out = after_full_cache([a, b, a, b, b, a])
        assert out == [a, b, a, b, b, a]
        assert out[0] is not out[1]
    out = after_full_cache(ONE_BUCKET + ONE_BUCKET[::-1] + ONE_BUCKET)
    assert out == ONE_BUCKET + ONE_BUCKET[::-1] + ONE_BUCKET


@pytest.mark.parametrize("distinct", [63, 64, 65, 767, 768, 769, 1023, 1024, 1025, 1088, 1089])
def test_values_hold_on_both_sides_of_the_table_limits(distinct):
    # `distinct` first sightings (misses), some after one early repeat, then repeats of all of
    # them and texts outside the shared range, as list items, dict keys, set members and tuple
    # items: whether sharing is still on, was turned off or the table is full, every value is
    # what was packed.
    words = [f"m{i:05d}" for i in range(distinct)]
    after = [words[0], words[-1], "ab", "x", "é" * 4, "y" * 33, words[distinct // 2]]
    value = ["seen", "seen"] + words + after + [{w: (w, w) for w in after}, set(after), tuple(words[:70])]
    out = after_full_cache(value)
    assert out == value
    assert [type(v) for v in out] == [type(v) for v in value]
    assert all(type(k) is str and type(v) is tuple for k, v in out[-3].items())


def test_zone_names_and_shared_texts_stay_correct():
    zoneinfo = pytest.importorskip("zoneinfo")
    paris = zoneinfo.ZoneInfo("Europe/Paris")
    when = [dt.datetime(2024, 1, 1 + i, 12, tzinfo=paris) for i in range(4)]
    value = ["Europe/Paris", when[0], "Europe/Paris", when[1], {"Europe/Paris": when[2]}, when[3]]
    out = after_full_cache(value)
    assert out == value
    assert all(d.tzinfo is paris for d in (out[1], out[3], out[4]["Europe/Paris"], out[5]))


# --- references ---------------------------------------------------------------------------------


def test_a_shared_literal_is_held_only_by_the_result():
    out = after_full_cache(["hello", "world", "hello", ("hello",), {"hello": "hello"}])
    s = out[0]
    assert out[2] is s and out[3][0] is s and next(iter(out[4])) is s and out[4]["hello"] is s
    held = sys.getrefcount(s)
    del out
    # Five places in the result held it; once the result is gone only `s` does, as for a str
    # made right here.
    assert held - sys.getrefcount(s) == 5
    assert sys.getrefcount(s) == sys.getrefcount("".join(["hel", "lo"]))


def test_memory_failures_during_conversion_leave_nothing_behind(run_python):
    # Every interpreter allocation of the call fails in turn, from the first one on: each call
    # gives the packed value with its texts shared, or MemoryError; repeating the sweep does not
    # grow the interpreter's memory blocks.
    pytest.importorskip("_testcapi", reason="needs the interpreter's test modules")
    source = textwrap.dedent("""
        import gc, quillbin
        from memory_failures import repeated_sweeps
        FILLER = [f"filler{i:04d}" for i in range(255)]
        words = ["alpha", "beta", "alpha", "gamma" * 3, "beta", "x" * 32, "x" * 32, "é" * 3, "alpha"] * 3
        value = FILLER + words + [{"alpha": ("beta", "alpha")}]
        stream = quillbin.pack(value, 1, 0, 268435455.0, 100)
        quillbin.unpack(stream, 1, 0)
        gc.collect()
        def check(out, start):
            assert out == value, start
            assert out[255] is out[257] is out[263], start
        print(*repeated_sweeps(lambda: quillbin.unpack(stream, 1, 0)[0], check, starts=400, repeats=5))
    """)
    done = run_python(source)
    assert done.returncode == 0, done.stderr[-3000:]
    failed, succeeded, growth = map(int, done.stdout.split())
    assert failed > 0 and succeeded > 0
    # A few blocks of the interpreter's own, the same however many sweeps: anything kept by
    # even one of the failing calls would come back with every sweep.
    assert growth < 5


# --- other calls, threads and Python code run during the call --------------------------------


def test_results_of_concurrent_calls_share_nothing():
    import threading

    words = ["alpha", "beta", "gamma"] * 40
    stream = quillbin.pack(FILLER + words, 1, 0, 268435455.0, 100)
    results = [[] for _ in range(4)]
    start = threading.Barrier(len(results))

    def work(mine):
        start.wait()
        for _ in range(50):
            mine.append(quillbin.unpack(stream, 1, 0)[0][255:])

    threads = [threading.Thread(target=work, args=(mine,)) for mine in results]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    every = [out for mine in results for out in mine]
    assert all(out == words for out in every)
    # Within a call the three words are three objects; no object is found in two calls.
    assert all(len({id(s) for s in out}) == 3 for out in every)
    assert len({id(s) for out in every for s in out}) == 3 * len(every)


ZONE_HOOK_PRELUDE = textwrap.dedent("""
    import datetime as dt, json, zoneinfo
    import quillbin, quillbin_streams as qs
    FILLER = [f"filler{i:04d}" for i in range(255)]

    from zones import KeyedZone as Zone

    def pack(value):
        return quillbin.pack(FILLER + value, 1, 0, 268435455.0, 100)

    WHEN = dt.datetime(2024, 5, 6, 7, 8, 9, tzinfo=Zone("Etc/Hook"))
""")


def test_unpack_nested_in_a_zone_lookup_has_its_own_texts(run_python):
    source = ZONE_HOOK_PRELUDE + textwrap.dedent("""
        inner_stream = pack(["hello", "world", "hello"])
        inner = []
        def lookup(key):
            inner.append(quillbin.unpack(inner_stream, 1, 0)[0][255:])
            return Zone(key)
        zoneinfo.ZoneInfo = lookup
        outer = quillbin.unpack(pack(["hello", "world", WHEN, "hello", "world"]), 1, 0)[0][255:]
        [nested] = inner
        print(json.dumps({
            "values": [outer[0], outer[1], outer[3], outer[4], nested],
            "outer shared": outer[0] is outer[3] and outer[1] is outer[4],
            "nested shared": nested[0] is nested[2],
            "crossed": any(a is b for a in outer if isinstance(a, str) for b in nested),
        }))
    """)
    done = run_python(source)
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout) == {
        "values": ["hello", "world", "hello", "world", ["hello", "world", "hello"]],
        "outer shared": True, "nested shared": True, "crossed": False,
    }


def test_buffer_written_by_a_zone_lookup_reads_as_written(run_python):
    # The lookup rewrites later literals of the caller's bytearray: read_value reads that memory
    # in place, so each later literal is what its bytes are once reached (an equal text made
    # before may come back as that str; a text no longer ASCII is decoded; the str its bytes
    # held before never comes back for them); unpack reads its own copy, as it was at the call.
    source = ZONE_HOOK_PRELUDE + textwrap.dedent("""
        report = {}
        for last in ("", "abcdefgh"):
            stream = pack(["abcdefgh", "ijklmnop", WHEN, "abcdefgh", "ijklmnop", "abcdefgh", "qrstuvwx", last])
            hook_at = stream.index(b"Etc/Hook")
            spots = [i for i in range(hook_at, len(stream)) if stream.startswith(b"abcdefgh", i)]
            [ijkl] = [i for i in range(hook_at, len(stream)) if stream.startswith(b"ijklmnop", i)]
            backing = bytearray(stream)
            def lookup(key):
                backing[spots[0]:spots[0] + 8] = b"zzzzzzzz"
                backing[ijkl:ijkl + 8] = b"abcdefgh"
                backing[spots[1]:spots[1] + 8] = "\u00e9\u00e9\u00e9\u00e9".encode()
                for at in spots[2:]:
                    backing[at:at + 8] = b"\\xff" * 8
                return Zone(key)
            zoneinfo.ZoneInfo = lookup
            for name, call in (("read_value", qs.read_value), ("unpack", quillbin.unpack)):
                backing[:] = stream
                try:
                    out = call(backing, 1, 0)[0][255:]
                except UnicodeDecodeError:
                    report[f"{name} {last}"] = "UnicodeDecodeError"
                    continue
                report[f"{name} {last}"] = [s for s in out if isinstance(s, str)]
                if name == "read_value":
                    report["found again"] = out[0] is out[4]
        print(json.dumps(report))
    """)
    done = run_python(source)
    assert done.returncode == 0, done.stderr[-3000:]
    written = ["abcdefgh", "ijklmnop", "zzzzzzzz", "abcdefgh", "éééé", "qrstuvwx"]
    packed = ["abcdefgh", "ijklmnop", "abcdefgh", "ijklmnop", "abcdefgh", "qrstuvwx"]
    assert json.loads(done.stdout) == {
        "read_value ": written + [""],
        "found again": True,
        "unpack ": packed + [""],
        "read_value abcdefgh": "UnicodeDecodeError",
        "unpack abcdefgh": packed + ["abcdefgh"],
    }
