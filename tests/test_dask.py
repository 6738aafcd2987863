import asyncio
import datetime as dt
import fractions
import math
import zoneinfo

import pytest

pytest.importorskip("distributed")

import dask
import quillbin
import quillbin_dask
from distributed import Client, LocalCluster
from distributed.core import connect, send_recv

# Worker processes of a real cluster: far too slow under the sanitizers, and what they
# exercise of the module is the plain build's calls, covered by the rest of the suite there.
cluster_test = pytest.mark.unsanitized("starts a cluster of worker processes")

TIMEOUT = 60


@pytest.fixture(scope="module")
def cluster():
    with dask.config.set({"distributed.comm.timeouts.connect": "30s"}):
        with LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            preload=["quillbin_dask"],
            # No dashboard; the HTTP server Dask starts anyway takes a free loopback port.
            scheduler_kwargs={"preload": ["quillbin_dask"], "dashboard": False, "dashboard_address": "127.0.0.1:0"},
            timeout=TIMEOUT,
        ) as c:
            yield c


@pytest.fixture(scope="module")
def client(cluster):
    with Client(
        cluster, serializers=quillbin_dask.FALLBACK, deserializers=quillbin_dask.FALLBACK_READ,
        timeout=TIMEOUT,
    ) as c:
        yield c


@pytest.fixture(scope="module")
def strict_client(cluster):
    with Client(
        cluster, serializers=quillbin_dask.NO_PICKLE, deserializers=quillbin_dask.NO_PICKLE_READ,
        timeout=TIMEOUT,
    ) as c:
        yield c


def same(a, b):
    """Equal, of the same types all the way down (floats by sign too, datetimes by zone)."""
    if type(a) is not type(b):
        return False
    if type(a) in (list, tuple):
        return len(a) == len(b) and all(map(same, a, b))
    if type(a) is dict:
        return len(a) == len(b) and all(same(p, q) for p, q in zip(a.items(), b.items()))
    if type(a) is set:
        return a == b and sorted(map(repr, a)) == sorted(map(repr, b))
    if type(a) is float:
        return (a == b and math.copysign(1, a) == math.copysign(1, b)) or (a != a and b != b)
    if type(a) is dt.datetime:
        return a == b and repr(a) == repr(b) and a.fold == b.fold
    return a == b


def identity(x):
    return x


def workers(client):
    return sorted(client.scheduler_info()["workers"])


def round_trip(client, value):
    """Client to worker A (scatter), A to worker B (a task there needs it), B to client."""
    a, b = workers(client)
    [future] = client.scatter([value], workers=[a])
    moved = client.submit(identity, future, workers=[b], pure=False)
    return moved.result(timeout=TIMEOUT)


PARIS = zoneinfo.ZoneInfo("Europe/Paris")

CARRIED = [
    None, True, False, 0, -1, 2**63 - 1, -(2**63) + 1, 0.0, 1.25, -3.5e-300, float("inf"),
    "", "é" * 3, "long text " * 40, b"", b"\x00\xff" * 10,
    [], [1, [2, [3]]], (), (1, "a", None), {1, "b", (2, 3)}, {}, {"k": (1, 2), 3: {4}, (5,): []},
    dt.datetime(2024, 3, 31, 1, 59, 59, 999999, tzinfo=dt.timezone.utc),
    dt.datetime(1701, 1, 1, 0, 0, 0, 1, tzinfo=dt.timezone(dt.timedelta(hours=-5))),
    dt.datetime(2249, 12, 31, 23, 59, 59, 999999, tzinfo=PARIS),
    dt.datetime(2024, 10, 27, 2, 30, fold=1, tzinfo=PARIS),
    [{"id": i, "score": i / 4, "tags": ("x", "y"), "at": dt.datetime(2020, 1, 1, tzinfo=PARIS)}
     for i in range(300)],
]


@cluster_test
@pytest.mark.parametrize("value", CARRIED, ids=lambda v: repr(v)[:40])
def test_values_come_back_as_the_format_carries_them(client, value):
    assert same(round_trip(client, value), value)


@cluster_test
def test_minus_zero_comes_back_as_zero(client):
    # "-0.0 comes back as 0.0: every float zero is written as the one zero tag."
    back = round_trip(client, [-0.0])
    assert back == [0.0] and math.copysign(1, back[0]) == 1


def nested(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


UTC_2020 = dt.datetime(2020, 1, 1, tzinfo=dt.timezone.utc)

# Values quillbin refuses, with the reason given. The naive datetimes hide behind each form of
# the timestamp that follows a datetime's tag: 8-byte, zero, cached, scaled.
REFUSED = [
    (fractions.Fraction(1, 3), "fractions.Fraction value: AttributeError: Unsupported type-Fraction"),
    ({"a": [1, fractions.Fraction(1, 3)]}, "dict value: AttributeError: Unsupported type-Fraction"),
    (2**64, "int value: OverflowError"),
    ("lone \udc80 surrogate", "str value: UnicodeEncodeError"),
    (frozenset({1}), "frozenset value: AttributeError: Unsupported type-frozenset"),
    (nested(3001), "list value: ValueError: Depth exceeded maximum"),
    (dt.datetime(2020, 1, 1, 12), "naive datetime 2020-01-01T12:00:00 would be read in the receiving"),
    ([dt.datetime.fromtimestamp(0)], "naive datetime"),
    ([UTC_2020, {"k": UTC_2020.astimezone().replace(tzinfo=None)}], "naive datetime"),
    ((1, dt.datetime.fromtimestamp(0.5)), "naive datetime"),
    (dt.datetime.max.replace(tzinfo=dt.timezone.utc), "cannot be read back (ValueError: year must be in 1..9999"),
    (dt.datetime(9000, 1, 1, 0, 0, 0, 7, tzinfo=dt.timezone.utc), "would come back as"),
    (dt.datetime(2020, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=1), "CET")), "would come back as"),
]
# (Too deep a list is left out: pickle, and this comparison, recurse in Python.)
FALLEN_BACK = [value for value, reason in REFUSED if "Depth" not in reason]


@pytest.mark.parametrize("value, reason", REFUSED, ids=lambda v: repr(v)[:40])
def test_refusals_name_the_type_and_the_reason(value, reason):
    with pytest.raises(NotImplementedError, match="quillbin cannot carry this ") as fallback:
        quillbin_dask.dumps(value)
    with pytest.raises(quillbin_dask.Refused) as strict:
        quillbin_dask.dumps_strict(value)
    assert str(fallback.value) == str(strict.value)
    assert reason in str(strict.value)


async def sent_families(address, keys, serializers):
    """The family of each key's data as the worker at `address` sends it to a peer asking with
    `serializers` (as another worker or the scheduler on a client's behalf asks): read over a
    comm that does not deserialize, so Dask's headers stay visible."""
    comm = await connect(address, deserialize=False)
    try:
        response = await send_recv(comm, op="get_data", keys=keys, who=None, serializers=serializers)
        await comm.write("OK")
    finally:
        comm.abort()
    return {k: header_families(v.header) for k, v in response["data"].items()}


def header_families(header):
    """Dask sends a top-level list, tuple, set or dict of task data element by element."""
    if "is-collection" in header:
        return set().union(*map(header_families, header["sub-headers"]))
    return {header["serializer"]}


@cluster_test
def test_families_of_transfers_and_gathers(client):
    a, b = workers(client)
    values = {"plain": {"id": 1, "tags": ("a",)}, "mixed": [{"id": 1}, fractions.Fraction(1, 3)]}
    futures = client.scatter(values, workers=[a])
    transfer = client.run(lambda dask_worker: dask_worker.rpc.serializers, workers=[b])[b]
    assert transfer == quillbin_dask.FALLBACK
    keys = [futures["plain"].key, futures["mixed"].key]
    # What worker A sends when the client gathers, and when worker B fetches a dependency.
    for serializers in (quillbin_dask.FALLBACK_READ, transfer):
        sent = asyncio.run(sent_families(a, keys, serializers))
        assert sent == {keys[0]: {"quillbin"}, keys[1]: {"quillbin", "pickle"}}
    # Dask's own choice when nobody asks for a list.
    assert asyncio.run(sent_families(a, keys, None)) == {keys[0]: {"pickle"}, keys[1]: {"pickle"}}


@cluster_test
@pytest.mark.parametrize("value", FALLEN_BACK, ids=lambda v: repr(v)[:40])
def test_refused_values_fall_back_unchanged(client, value):
    assert same(round_trip(client, value), value)


def plain_total(records):
    return sum(r["n"] for r in records)


@cluster_test
def test_no_pickle_client_runs_plain_work_and_refuses_the_rest(strict_client):
    c = strict_client
    records = [{"n": i, "name": f"r{i}"} for i in range(1000)]
    parts = c.scatter([records[i::4] for i in range(4)])
    totals = c.map(plain_total, parts)
    assert c.submit(sum, totals).result(timeout=TIMEOUT) == sum(range(1000))
    assert c.gather(parts) == [records[i::4] for i in range(4)]

    # Sending: Dask stops at the strict family and raises with its reason as the cause.
    with pytest.raises(TypeError, match="Could not serialize object of type datetime") as e:
        c.scatter([dt.datetime(2020, 1, 1)])
    assert isinstance(e.value.__cause__, quillbin_dask.Refused)
    assert "naive datetime 2020-01-01T00:00:00" in str(e.value.__cause__)

    # Receiving: the worker's refusal arrives as Dask's error message with the reason (Dask
    # sends a top-level dict value by value, so the Fraction itself is refused).
    odd = c.submit(lambda: {"x": fractions.Fraction(1, 3)}, pure=False)
    with pytest.raises(TypeError, match="quillbin cannot carry this fractions.Fraction value: "
                                        "AttributeError: Unsupported type-Fraction"):
        odd.result(timeout=TIMEOUT)


@cluster_test
def test_no_pickle_transfers_between_workers(client):
    a, b = workers(client)

    def set_families(dask_worker, names):
        quillbin_dask.set_transfer_families(dask_worker, names)
        return dask_worker.rpc.deserializers

    assert client.run(set_families, names=quillbin_dask.NO_PICKLE) == {
        w: quillbin_dask.NO_PICKLE_READ for w in (a, b)
    }
    try:
        # B accepts nothing but quillbin-strict (and Dask's error reports) from A.
        source = client.submit(lambda: {"rows": list(range(50)), "at": (1.5, "x")}, workers=[a], pure=False)
        moved = client.submit(identity, source, workers=[b], pure=False)
        assert moved.result(timeout=TIMEOUT) == {"rows": list(range(50)), "at": (1.5, "x")}
    finally:
        client.run(set_families, names=quillbin_dask.FALLBACK)


@pytest.mark.parametrize(
    "header, frame, message",
    [
        ({"protocol": 2, "max-depth": 0}, quillbin.pack([1], 1, 0, 0.0, 0), "starts with protocol byte 1, its header says 2"),
        ({"protocol": 1, "max-depth": 0}, b"", "starts with nothing"),
        ({"protocol": 1, "max-depth": 0}, quillbin.pack([1], 1, 0, 0.0, 0) + b"\x00", "1 bytes after its value"),
        ({"protocol": 1, "max-depth": 2}, quillbin.pack([[[1]]], 1, 0, 0.0, 0), "Nesting depth exceeded maximum of 2"),
    ],
)
def test_loads_checks_the_frame_against_its_header(header, frame, message):
    with pytest.raises(ValueError, match=message):
        quillbin_dask.loads(header, [memoryview(frame)])


def test_header_records_what_the_writer_used():
    old = quillbin_dask.settings()
    try:
        quillbin_dask.configure(protocol=7, max_depth=5, float_limit=0.0, string_length_limit=0)
        header, frames = quillbin_dask.dumps([1.25, "t" * 300])
    finally:
        quillbin_dask.configure(**vars(old))
    assert header == {"protocol": 7, "max-depth": 5, "float-limit": 0.0, "string-length-limit": 0}
    assert frames == [quillbin.pack([1.25, "t" * 300], 7, 5, 0.0, 0)]
    assert quillbin_dask.loads(header, [bytearray(frames[0])]) == [1.25, "t" * 300]


def test_naive_datetimes_can_be_allowed():
    old = quillbin_dask.settings()
    value = {"at": dt.datetime(2020, 1, 1, 12)}
    try:
        quillbin_dask.configure(naive_datetimes=True)
        header, frames = quillbin_dask.dumps(value)
    finally:
        quillbin_dask.configure(**vars(old))
    assert quillbin_dask.loads(header, frames) == value


def write_streams(path, values):
    with open(path, "wb") as f:
        for v in values:
            quillbin.packf(f, v, 3, 0, 268435455.0, 100)


def test_read_file_walks_stream_after_stream(tmp_path):
    values = [{"id": 1}, [2, 3], "four", None, dt.datetime(2020, 1, 1, tzinfo=PARIS)]
    write_streams(tmp_path / "s.qb", values)
    assert quillbin_dask.read_file(tmp_path / "s.qb") == values
    assert quillbin_dask.read_file(tmp_path / "s.qb", protocol=3) == values
    (tmp_path / "empty.qb").write_bytes(b"")
    assert quillbin_dask.read_file(tmp_path / "empty.qb") == []


@pytest.mark.parametrize(
    "data, kwargs, error",
    [
        (quillbin.pack(1, 3, 0, 0.0, 0) + quillbin.pack(2, 4, 0, 0.0, 0), {"protocol": 3}, "offset 2 has protocol byte 4"),
        (quillbin.pack([1, 2, 3], 3, 0, 0.0, 0)[:-1], {}, "Data corrupted at offset 4"),
        (quillbin.pack(1, 3, 0, 0.0, 0) + b"\x03", {}, "Data corrupted at offset 3"),
        (quillbin.pack([[1]], 3, 0, 0.0, 0), {"max_depth": 1}, "Nesting depth"),
    ],
    ids=["protocol byte", "cut short", "protocol byte without value", "too deep"],
)
def test_read_file_rejects_bad_files(tmp_path, data, kwargs, error):
    (tmp_path / "bad.qb").write_bytes(data)
    with pytest.raises(ValueError, match=error):
        quillbin_dask.read_file(tmp_path / "bad.qb", **kwargs)


@cluster_test
def test_files_of_streams_read_in_parallel_into_a_bag(client, tmp_path):
    expected = []
    for f in range(5):
        rows = [{"file": f, "n": n, "w": n / 8} for n in range(f * 100, f * 100 + 37 + f)]
        write_streams(tmp_path / f"part-{f}.qb", rows)
        expected += rows
    (tmp_path / "part-5.qb").write_bytes(b"")
    bag = quillbin_dask.read_bag(tmp_path)
    assert bag.npartitions == 6
    assert bag.pluck("n").sum().compute(timeout=TIMEOUT) == sum(r["n"] for r in expected)
    assert bag.count().compute(timeout=TIMEOUT) == len(expected)
    by_file = dict(bag.foldby(lambda r: r["file"], lambda t, r: t + r["w"], 0.0).compute(timeout=TIMEOUT))
    assert by_file == {f: sum(r["w"] for r in expected if r["file"] == f) for f in range(5)}
    # The glob form and the delayed form name the same files.
    assert quillbin_dask.stream_files(tmp_path / "part-*.qb") == [str(tmp_path / f"part-{f}.qb") for f in range(6)]
    parts = client.compute(quillbin_dask.read_delayed(tmp_path / "part-[01].qb"), sync=True)
    assert parts == [expected[:37], expected[37:75]]
