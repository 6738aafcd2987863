"""unpack and unpackf: equal short ASCII literals within one call come back as one str object."""

import datetime as dt
import os
import random
import textwrap

import pytest

import quillbin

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
