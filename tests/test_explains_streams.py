"""explains over whole streams: everything pack writes, every prefix of it, damaged and random bytes.

The explainer is the decoder's twin, so it must stop exactly where and when the decoder does."""

import datetime
import zoneinfo

from hypothesis import HealthCheck, given, settings, strategies as st

import quillbin

ZONES = ["UTC", "Europe/Paris", "America/New_York", "Asia/Kolkata"]

ints = st.integers(-(2**63) + 1, 2**63 - 1) | st.sampled_from([0, 1, 13, 14, 15, 1000, 16383, 16384, -16384])
floats = st.floats() | st.sampled_from([0.0, -0.0, 1.5, 0.1, -2.25, 1e20, 123456.789])
texts = st.text(max_size=20) | st.text(alphabet="ab", min_size=240, max_size=300) | st.sampled_from(["ab", "é"])
scalars = st.none() | st.booleans() | ints | floats | texts | st.binary(max_size=20)
hashables = st.recursive(
    st.none() | st.booleans() | ints | texts | st.binary(max_size=8), lambda inner: st.tuples(inner, inner), max_leaves=4
)
# Naive datetimes are read as local time by timestamp(); keep them well inside the epoch range.
naive = st.datetimes(min_value=datetime.datetime(1971, 1, 2), max_value=datetime.datetime(2200, 1, 1))
datetimes = (
    naive
    | st.builds(
        lambda d, s: d.replace(tzinfo=datetime.timezone(datetime.timedelta(seconds=s))),
        naive,
        st.integers(-86399, 86399),
    )
    | st.builds(lambda d, key: d.replace(tzinfo=zoneinfo.ZoneInfo(key)), naive, st.sampled_from(ZONES))
)
values = st.recursive(
    scalars | datetimes,
    lambda inner: st.lists(inner, max_size=12)
    | st.lists(inner, max_size=7).map(tuple)
    | st.sets(hashables, max_size=6)
    | st.dictionaries(hashables, inner, max_size=5),
    max_leaves=25,
)
streams = st.builds(
    lambda value, proto, flim, slim: quillbin.pack(value, proto, 0, flim, slim),
    values,
    st.integers(0, 255),
    st.sampled_from([0.0, 100.0, 1e6, 1e12]),
    st.sampled_from([0, 20, 64]),
)

SETTINGS = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])


def lines_of(trace):
    assert trace.endswith("\n")
    lines = trace.split("\n")[:-1]
    assert lines[0].startswith("Parsing started at offset ")
    return lines


@SETTINGS
@given(streams)
def test_every_packed_stream_is_read_to_its_end(stream):
    lines = lines_of(quillbin.explains(stream, 1, 0))
    assert lines[-1] == f"Parsing stopped at offset {len(stream)}"
    assert not any(line.startswith("[ERROR]") for line in lines)


@SETTINGS
@given(streams)
def test_every_prefix_of_a_stream_stops_with_an_error(stream):
    for end in range(1, len(stream)):
        lines = lines_of(quillbin.explains(stream[:end], 1, 0))
        assert lines[-1].startswith("[ERROR] Parsing stopped: "), (end, lines[-3:])
        assert sum(line.startswith("[ERROR]") for line in lines) == 1


def reading_failed(exc):
    """Whether unpack failed while reading the stream (not while building Python objects)."""
    if isinstance(exc, UnicodeDecodeError):
        return True
    if type(exc) is OSError:
        return str(exc) in ("corrupt deflate stream", "failed to write whole buffer")
    if type(exc) is ValueError:
        text = str(exc)
        return text.startswith("Unexpected type while parsing") or (
            text.startswith("[") and not text.startswith("[UNPARSED]")
        )
    return False


def assert_twin_of_unpack(data, offset, max_depth):
    lines = lines_of(quillbin.explains(data, offset, max_depth))
    try:
        _, end = quillbin.unpack(data, offset, max_depth)
    except Exception as exc:  # the decoder's verdict, whatever its kind
        if reading_failed(exc):
            assert lines[-1].startswith("[ERROR] Parsing stopped: "), (exc, lines[-3:])
        elif str(exc).startswith("[UNPARSED]"):
            end = int(str(exc).split("finished at offset ")[1].split(",")[0])
            assert lines[-2:] == [
                f"Parsing stopped at offset {end}",
                f"[ERROR] Corrupt data, finished at offset {end}, but still have {len(data) - end} bytes "
                f"unparsed, total data length {len(data)}",
            ]
        else:
            # Reading succeeded; building the objects failed (unhashable key, bad zone, ...).
            assert lines[-1] == f"Parsing stopped at offset {len(data)}", (exc, lines[-3:])
    else:
        assert lines[-1] == f"Parsing stopped at offset {end}"


@SETTINGS
@given(streams, st.data())
def test_damaged_streams_stop_where_the_decoder_stops(stream, data):
    damaged = bytearray(stream)
    for _ in range(data.draw(st.integers(1, 3))):
        at = data.draw(st.integers(0, len(damaged) - 1))
        kind = data.draw(st.sampled_from(["replace", "insert", "delete"]))
        if kind == "replace":
            damaged[at] = data.draw(st.integers(0, 255))
        elif kind == "insert":
            damaged.insert(at, data.draw(st.integers(0, 255)))
        elif len(damaged) > 1:
            del damaged[at]
    assert_twin_of_unpack(bytes(damaged), 1, data.draw(st.sampled_from([0, -1, 1, 2, 3])))


@settings(max_examples=400, deadline=None)
@given(st.binary(max_size=64), st.integers(0, 70), st.integers(-3, 5))
def test_random_bytes_never_raise_and_agree_with_the_decoder(data, offset, max_depth):
    assert_twin_of_unpack(data, offset, max_depth)
