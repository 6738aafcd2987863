"""The `quillbin` command, run as a user runs it: a child process over files that pack made.

explain gives, per stream, what explains gives over the file's bytes up to that stream's end;
show --json writes the documented mapping and convert --from-json reads it back to equal values;
stats counts agree with counts made by hand; check stops where unpack stops, with its message;
every error is one line on stderr and a documented exit code, never a traceback.
"""

import datetime as dt
import json
import math
import os
import pty
import subprocess
import sys
import threading
import zoneinfo

import pytest
from conftest import SANITIZER_ENV

import quillbin

FLIM, SLIM = float(2**28 - 1), 100
PARIS = zoneinfo.ZoneInfo("Europe/Paris")


def pack(value, protocol=1, flim=FLIM, slim=SLIM):
    return quillbin.pack(value, protocol, 0, flim, slim)


def env(**extra):
    e = {"PYTHONPATH": ":".join(sys.path), "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
         "MIMALLOC_VERBOSE": "0", "MIMALLOC_SHOW_ERRORS": "0", "COLUMNS": "100"}
    e.update({k: v for k, v in os.environ.items() if k in SANITIZER_ENV})
    e.update(extra)
    return e


def command(*args):
    return [sys.executable, "-m", "quillbin_cli", *map(str, args)]


def run(*args, input=None, **extra_env):
    """The finished command: returncode, stdout and stderr as bytes."""
    return subprocess.run(command(*args), input=input, capture_output=True, env=env(**extra_env), timeout=600)


def write_streams(path, values, **settings):
    data = b"".join(pack(v, **settings) for v in values)
    path.write_bytes(data)
    return data


def spans(data):
    """(value offset, end) of each well-formed stream, found with unpack on growing prefixes'
    known ends: each stream is read alone, as pack wrote it."""
    out, pos = [], 0
    while pos < len(data):
        for end in range(pos + 2, len(data) + 1):
            try:
                quillbin.unpack(data[:end], pos + 1, 0)
            except Exception:
                continue
            break
        else:
            return out
        out.append((pos + 1, end))
        pos = end
    return out


def assert_one_error_line(proc, code, *fragments):
    err = proc.stderr.decode()
    assert proc.returncode == code, err
    assert "Traceback" not in err
    assert err.count("\n") == 1 and err.startswith("quillbin: "), err
    for f in fragments:
        assert f in err, err


RECORDS = [
    {"id": 7, "name": "quill", "tags": ("a", "b"), "score": 12.75, "when": dt.datetime(2020, 2, 2)},
    [16384, 16384, "rep", "rep", 1.5, 1.5],  # cache references inside one stream
    "x" * 400,  # compressed
    [[[["deep"]]]],
    16384,  # the caches start empty in every stream
]


# --- explain ---------------------------------------------------------------------------------


def test_explain_gives_explains_of_each_stream_over_the_file_up_to_its_end(tmp_path):
    data = write_streams(tmp_path / "f.qb", RECORDS)
    proc = run("explain", tmp_path / "f.qb")
    assert proc.returncode == 0 and proc.stderr == b""
    want = "".join(quillbin.explains(data[:end], value, 0) for value, end in spans(data))
    assert proc.stdout.decode() == want
    # One value named by its offset; past the depth limit, the trace over the rest of the file.
    value, end = spans(data)[3]
    proc = run("explain", tmp_path / "f.qb", "--offset", value)
    assert (proc.returncode, proc.stdout.decode()) == (0, quillbin.explains(data[:end], value, 0))
    proc = run("explain", tmp_path / "f.qb", "--offset", value, "--max-depth", 2)
    assert proc.stdout.decode() == quillbin.explains(data, value, 2)
    assert_one_error_line(proc, 1, f"value at offset {value}")


def test_explain_of_a_damaged_stream_traces_the_rest_of_the_file_and_fails(tmp_path):
    good = write_streams(tmp_path / "f.qb", RECORDS[:2])
    data = good + b"\x01\x55\x3d\x3e" + pack("after")  # a list of five with two elements, then more
    (tmp_path / "f.qb").write_bytes(data)
    proc = run("explain", tmp_path / "f.qb")
    first = spans(good)
    want = "".join(quillbin.explains(data[:end], value, 0) for value, end in first)
    want += quillbin.explains(data, len(good) + 1, 0)
    assert proc.stdout.decode() == want
    assert "[ERROR]" in want.splitlines()[-1]
    assert_one_error_line(proc, 1, "stream 2 ")


# --- show --json and convert -----------------------------------------------------------------

NAN = float("nan")
MAPPING = [
    (None, "null"),
    (True, "true"),
    (-7, "-7"),
    (2**53 - 1, "9007199254740991"),
    (2**53, '{"$int":"9007199254740992"}'),
    (-(2**63 - 1), '{"$int":"-9223372036854775807"}'),
    (1.0, "1.0"),
    (-2.25e300, "-2.25e+300"),
    (NAN, '{"$float":"nan"}'),
    (float("inf"), '{"$float":"inf"}'),
    (float("-inf"), '{"$float":"-inf"}'),
    ("héllo \u2028", '"héllo \u2028"'),
    (b"\x00\xff", '{"$bytes":"AP8="}'),
    (b"", '{"$bytes":""}'),
    ((1, "a"), '{"$tuple":[1,"a"]}'),
    ((), '{"$tuple":[]}'),
    ({3, 1, 2}, '{"$set":[1,2,3]}'),
    ({"b", "a", (1,)}, '{"$set":["a","b",{"$tuple":[1]}]}'),
    (set(), '{"$set":[]}'),
    ({"k": [1, {}], "": 2.5}, '{"k":[1,{}],"":2.5}'),
    ({1: "a", (1, 2): b"x", None: 0}, '{"$dict":[[1,"a"],[{"$tuple":[1,2]},{"$bytes":"eA=="}],[null,0]]}'),
    ({"$tuple": 1}, '{"$dict":[["$tuple",1]]}'),
    ({"$a": 1, "$b": 2}, '{"$a":1,"$b":2}'),
    (dt.datetime(2024, 1, 2, 3, 4, 5, 123456), '{"$datetime":"2024-01-02T03:04:05.123456"}'),
    (dt.datetime(2024, 1, 2, 3, 4, tzinfo=dt.timezone(dt.timedelta(hours=-5, minutes=-30))),
     '{"$datetime":"2024-01-02T03:04:00-05:30"}'),
    (dt.datetime(2024, 6, 1, 12, tzinfo=PARIS), '{"$datetime":"2024-06-01T12:00:00+02:00[Europe/Paris]"}'),
    (dt.datetime(2024, 10, 27, 2, 30, fold=1, tzinfo=PARIS),  # the second 02:30 of that night
     '{"$datetime":"2024-10-27T02:30:00+01:00[Europe/Paris]"}'),
    ([{(dt.datetime(2024, 6, 1, tzinfo=PARIS),): {b"k"}}],
     '[{"$dict":[[{"$tuple":[{"$datetime":"2024-06-01T00:00:00+02:00[Europe/Paris]"}]},{"$set":[{"$bytes":"aw=="}]}]]}]'),
]


def assert_same(got, want):
    """Equal and of the same type all the way down (1 == 1.0 == True would hide a lost type)."""
    assert type(got) is type(want), (got, want)
    if type(want) in (list, tuple):
        assert len(got) == len(want)
        for g, w in zip(got, want):
            assert_same(g, w)
    elif type(want) is dict:
        assert list(got) == list(want)
        for k in want:
            assert_same(got[k], want[k])
    elif type(want) is float and math.isnan(want):
        assert math.isnan(got)
    elif type(want) is dt.datetime:
        assert repr(got) == repr(want)  # the same tzinfo and fold, not only the same instant
    else:
        assert got == want


def test_show_json_writes_the_mapping_and_convert_reads_it_back(tmp_path):
    values = [v for v, _ in MAPPING]
    write_streams(tmp_path / "f.qb", values)
    shown = run("show", "--json", tmp_path / "f.qb")
    assert shown.returncode == 0 and shown.stderr == b""
    lines = shown.stdout.decode().split("\n")[:-1]  # not splitlines: U+2028 is no line end here
    assert lines == [text for _, text in MAPPING]
    for line in lines:
        json.loads(line, parse_constant=lambda c: pytest.fail(f"not strict JSON: {c}"))
    # The default direction of convert writes the same, to a file.
    assert run("convert", tmp_path / "f.qb", "-o", tmp_path / "f.jsonl").returncode == 0
    assert (tmp_path / "f.jsonl").read_bytes() == shown.stdout
    # Back to streams, from standard input.
    back = run("convert", "--from-json", "-", input=shown.stdout)
    assert back.returncode == 0 and back.stderr == b""
    got = [quillbin.unpack(back.stdout[:end], value, 0)[0] for value, end in spans(back.stdout)]
    assert len(got) == len(values)
    for g, want in zip(got, values):
        assert_same(g, want)


@pytest.mark.parametrize("args, settings", [
    ((), dict(protocol=1, flim=FLIM, slim=SLIM)),
    (("--protocol", 7, "--float-limit", 0, "--string-limit", 0), dict(protocol=7, flim=0.0, slim=0)),
    (("--float-limit", 2**51, "--string-limit", 1000), dict(protocol=1, flim=float(2**51), slim=1000)),
], ids=["defaults", "plain forms", "wide limits"])
def test_convert_from_json_packs_with_the_settings_given(tmp_path, args, settings):
    values = [[1.25, 3.5e-4, 123456.789], "y" * 500, {"t": 1.1}]
    (tmp_path / "in.jsonl").write_text("".join(json.dumps(v) + "\n\n" for v in values))
    proc = run("convert", "--from-json", tmp_path / "in.jsonl", "-o", tmp_path / "out.qb", *args)
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "out.qb").read_bytes() == b"".join(pack(v, **settings) for v in values)


@pytest.mark.parametrize("line, fragment", [
    ('{"a": 1', "JSONDecodeError"),
    ('{"$frozenset": []}', "unknown tag '$frozenset'"),
    ('{"$bytes": "a"}', '"$bytes" takes base64'),
    ('{"$bytes": 1}', '"$bytes" takes a string'),
    ('{"$set": [[1]]}', "cannot be a key or set element"),
    ('{"$dict": [[1, 2, 3]]}', "[key, value] pairs"),
    ('{"$float": "1.5"}', '"$float" takes'),
    ('{"$datetime": "2024-13-01"}', '"$datetime"'),
    ('{"$datetime": "2024-01-01T00:00:00[Europe/Paris]"}', "needs the offset"),
    ('{"$datetime": "2024-01-01T00:00:00+01:00[Nowhere/Land]"}', "unknown time zone"),
    (str(2**64), "OverflowError"),
], ids=lambda x: x if len(x) < 30 else None)
def test_convert_refuses_json_outside_the_mapping(tmp_path, line, fragment):
    (tmp_path / "in.jsonl").write_text('"fine"\n' + line + "\n")
    proc = run("convert", "--from-json", tmp_path / "in.jsonl", "-o", tmp_path / "out.qb")
    assert_one_error_line(proc, 1, "in.jsonl:2: ", fragment)


def test_show_pretty_prints_each_stream_to_the_width(tmp_path):
    value = {"numbers": list(range(30)), "name": "quill"}
    first = len(write_streams(tmp_path / "f.qb", [value]))
    write_streams(tmp_path / "f.qb", [value, "second"])
    narrow = run("show", tmp_path / "f.qb", COLUMNS="40")
    wide = run("show", tmp_path / "f.qb", COLUMNS="300")
    assert narrow.returncode == wide.returncode == 0 and narrow.stderr == wide.stderr == b""
    assert wide.stdout.decode().splitlines() == [
        f"stream 0 (value at 1, ends at {first}):", repr(value),
        f"stream 1 (value at {first + 1}, ends at {first + len(pack('second'))}):", "'second'"]
    lines = narrow.stdout.decode().splitlines()
    assert len(lines) > 10 and max(map(len, lines)) <= 40


# --- stats -----------------------------------------------------------------------------------


def test_stats_counts_agree_with_a_count_by_hand(tmp_path):
    first = [1, 2, 16384, 16384, "abc", "abc", 1.5, None, "z" * 300, (True, False), dt.datetime(2024, 1, 1)]
    second = {"k": [[]]}
    data = write_streams(tmp_path / "f.qb", [first, second])
    proc = run("stats", "--json", tmp_path / "f.qb")
    assert proc.returncode == 0 and proc.stderr == b""
    report = json.loads(proc.stdout)
    s0, s1 = report["streams"]
    assert (s0["start"], s0["value"], s1["start"], s1["end"]) == (0, 1, len(pack(first)), len(data))
    compressed = pack("z" * 300)
    datetime_bytes = len(pack(dt.datetime(2024, 1, 1))) - 1
    assert s0["forms"] == {
        "none/none": [1, 1], "bool/true": [1, 1], "bool/false": [1, 1],
        "int/small": [2, 2], "int/varint": [1, 4], "int/cached": [1, 2],  # 16384: tag and 3-byte varint
        "float/scaled": [1, 2],
        "text/short": [1, 4], "text/compressed": [1, len(compressed) - 1], "text/cached": [1, 2],
        "list/counted": [1, 2], "tuple/short": [1, 1],
        "datetime/naive": [1, datetime_bytes],
    }
    assert (s0["values"], s0["max_depth"]) == (14, 3)  # the bools sit in a tuple in the list
    assert s0["caches"] == {"int": {"admitted": 1, "refs": 1, "saved": 2},
                            "float": {"admitted": 2, "refs": 0, "saved": 0},  # 1.5 and the timestamp
                            "text": {"admitted": 1, "refs": 1, "saved": 2}}
    assert s0["compression"]["raw_bytes"] == 300
    assert s0["compression"]["saved"] == 300 - s0["text_compressed_payload"]
    assert s1["forms"] == {"dict/counted": [1, 2], "text/short": [1, 2], "list/short": [1, 1], "list/empty": [1, 1]}
    assert (s1["values"], s1["max_depth"]) == (4, 3)
    # Every byte belongs to one form or to a protocol byte.
    for s in (s0, s1):
        assert sum(b for _, b in s["forms"].values()) + 1 == s["bytes"] == s["end"] - s["start"]
    total = report["total"]
    assert (total["streams"], total["bytes"], total["values"], total["max_depth"]) == (2, len(data), 18, 3)
    assert total["forms"]["text/short"] == [2, 6]
    assert total["kinds"]["int"] == [4, 8]
    # The settings compared: each size is what pack gives for the same values.
    assert len(report["settings"]) == 9
    for s in report["settings"]:
        assert s["bytes"] == sum(len(pack(v, flim=s["float_limit"], slim=s["string_length_limit"]))
                                 for v in (first, second))
    assert report["timing"]["read_mb_per_s"] > 0


def test_stats_table_and_plot(tmp_path):
    write_streams(tmp_path / "f.qb", RECORDS)
    proc = run("stats", tmp_path / "f.qb", "--plot", tmp_path / "bytes.png")
    assert proc.returncode == 0 and proc.stderr == b""
    out = proc.stdout.decode()
    assert "stream 4 at " in out and "all streams: " in out and "MB/s" in out
    assert (tmp_path / "bytes.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def hiding(tmp_path, module):
    """A PYTHONPATH on which `module` cannot be imported, as when it is not installed."""
    (tmp_path / "hide").mkdir(exist_ok=True)
    (tmp_path / "hide" / f"{module}.py").write_text("raise ImportError('hidden for the test')\n")
    return f"{tmp_path / 'hide'}:" + ":".join(sys.path)


def test_plot_without_matplotlib_is_one_line(tmp_path):
    write_streams(tmp_path / "f.qb", [1])
    proc = subprocess.run(command("stats", tmp_path / "f.qb", "--plot", tmp_path / "p.png"), capture_output=True,
                          env=env(PYTHONPATH=hiding(tmp_path, "matplotlib")), timeout=600)
    assert_one_error_line(proc, 2, "--plot needs matplotlib")
    assert proc.stdout == b"" and not (tmp_path / "p.png").exists()


# --- check -----------------------------------------------------------------------------------


@pytest.mark.parametrize("source", ["path", "stdin"])
def test_check_lists_every_stream_and_the_checksum(tmp_path, source):
    data = write_streams(tmp_path / "f.qb", RECORDS)
    proc = run("check", tmp_path / "f.qb") if source == "path" else run("check", "-", input=data)
    assert proc.returncode == 0 and proc.stderr == b""
    lines = proc.stdout.decode().splitlines()
    assert lines[:-1] == [f"stream {i}: value at {v}, ends at {e}" for i, (v, e) in enumerate(spans(data))]
    adler = quillbin.checksum(data)
    assert lines[-1] == f"{len(RECORDS)} streams, {len(data)} bytes, Adler-32 {adler:#010x} ({adler})"


DAMAGE = {
    "truncated last": lambda d: d[:-2],
    "protocol byte alone": lambda d: d + b"\x01",
    "unknown tag": lambda d: d + b"\x01\xff" + pack(1),
    "cache miss": lambda d: d + b"\x01\x27\x00",
    "bad UTF-8": lambda d: d + b"\x01\x2a\xc3\x28",
    "too deep": lambda d: d + b"\x01" + b"\x51" * 3500 + b"\x00",
}


@pytest.mark.parametrize("damage", DAMAGE.values(), ids=DAMAGE.keys())
def test_check_stops_where_unpack_stops_with_its_message(tmp_path, damage):
    good = b"".join(pack(v) for v in RECORDS[:3])
    data = damage(good)
    (tmp_path / "f.qb").write_bytes(data)
    ok = spans(good)
    bad_index = len(ok) - 1 if len(data) < len(good) else len(ok)
    bad_value = ok[bad_index][0] if bad_index < len(ok) else len(good) + 1
    with pytest.raises(Exception) as raised:
        quillbin.unpack(data, bad_value, 0)
    proc = run("check", tmp_path / "f.qb")
    lines = proc.stdout.decode().splitlines()
    assert lines == [f"stream {i}: value at {v}, ends at {e}" for i, (v, e) in enumerate(ok[:bad_index])]
    assert_one_error_line(proc, 1, f"quillbin: stream {bad_index} (value at offset {bad_value}): "
                                   f"{raised.type.__name__}: {raised.value}\n")


# --- errors, empty files, pipes, progress ----------------------------------------------------


@pytest.mark.parametrize("sub", ["explain", "show", "check", "stats", "convert"])
def test_an_empty_file_holds_no_stream(tmp_path, sub):
    (tmp_path / "empty.qb").write_bytes(b"")
    proc = run(sub, tmp_path / "empty.qb")
    assert proc.returncode == 0 and proc.stderr == b""
    if sub == "check":
        assert proc.stdout == b"0 streams, 0 bytes, Adler-32 0x00000001 (1)\n"
    elif sub != "stats":
        assert proc.stdout == b""


@pytest.mark.parametrize("args, fragment", [
    (("check", "{tmp}/missing.qb"), "missing.qb: no such file"),
    (("show", "{tmp}"), "is a directory"),
    (("convert", "--from-json", "{tmp}/missing.jsonl"), "missing.jsonl: no such file"),
    (("explain", "{tmp}/f.qb", "--offset", "4"), "--offset 4 is not inside the file (4 bytes)"),
    (("convert", "--from-json", "{tmp}/f.qb", "--offset", "1"), "not in JSON Lines"),
    (("convert", "{tmp}/f.qb", "-o", "{tmp}/no/such/dir/out.jsonl"), "No such file or directory"),
])
def test_usage_and_io_errors_are_one_line(tmp_path, args, fragment):
    write_streams(tmp_path / "f.qb", [1, 2])
    proc = run(*(a.format(tmp=tmp_path) for a in args))
    assert_one_error_line(proc, 2, fragment)


def test_help_and_version():
    proc = run("--help")
    assert proc.returncode == 0
    out = proc.stdout.decode()
    for fragment in ("examples:", "exit codes:", "141", '{"$tuple": [...]}', "[Europe/Paris]"):
        assert fragment in out
    proc = run("--version")
    assert proc.returncode == 0 and proc.stdout.decode().startswith("quillbin ")
    assert run("frobnicate").returncode == 2


@pytest.mark.parametrize("args", [("show", "--json"), ("explain",)], ids=["show", "explain"])
def test_piped_into_head_ends_quietly(tmp_path, args):
    write_streams(tmp_path / "f.qb", [{"i": i, "pad": "p" * 40} for i in range(5000)])
    producer = subprocess.Popen(command(*args, tmp_path / "f.qb"), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env())
    head = subprocess.run(["head", "-1"], stdin=producer.stdout, capture_output=True, timeout=600)
    producer.stdout.close()
    err = producer.stderr.read()
    assert producer.wait(timeout=600) == 141
    assert err == b"" and head.stdout.count(b"\n") == 1


@pytest.fixture(scope="module")
def large_file(tmp_path_factory):
    """A file beyond the progress threshold (4 MiB): 40 streams of 128 KiB of bytes."""
    path = tmp_path_factory.mktemp("large") / "large.qb"
    write_streams(path, [bytes([i]) * 131072 for i in range(40)])
    return path


def test_large_file_stderr_stays_clean_when_not_a_terminal(large_file):
    proc = run("check", large_file)
    assert proc.returncode == 0 and proc.stderr == b""
    assert proc.stdout.decode().splitlines()[-1].startswith("40 streams, 5243")


@pytest.mark.parametrize("bar, quiet", [("tqdm", False), ("plain", False), ("tqdm", True)],
                         ids=["tqdm", "without tqdm", "quiet"])
def test_progress_bar_on_a_terminal_unless_quiet(large_file, tmp_path, bar, quiet):
    master, slave = pty.openpty()
    chunks = []

    def drain():
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                return
            if not chunk:
                return
            chunks.append(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    try:
        proc = subprocess.run(command("check", large_file, *(["--quiet"] if quiet else [])), stdout=subprocess.PIPE,
                              stderr=slave, timeout=600,
                              env=env(**({"PYTHONPATH": hiding(tmp_path, "tqdm")} if bar == "plain" else {})))
    finally:
        os.close(slave)
        reader.join(timeout=60)
        os.close(master)
    assert proc.returncode == 0
    shown = b"".join(chunks)
    if quiet:
        assert shown == b""
    else:
        assert b"check" in shown and b"%" in shown
        assert (b"|" in shown) == (bar == "tqdm")
