"""encode_float: the bytes the encoder writes for one float with fresh options."""

import math
import struct

import pytest

import quillbin


@pytest.mark.parametrize(
    "value, encoded",
    [
        (0.0, "03"),
        (-0.0, "03"),
        (2.0, "14 02"),
        (-2.0, "1e 02"),
        (1.5, "15 0f"),
        (-0.25, "20 19"),
        (268435455.0, "14 ff ff ff 7f"),
        (268435456.0, "0c 41 b0 00 00 00 00 00 00"),
        (1e-7, "0c 3e 7a d7 f2 9a bc af 48"),
        (1e300, "0c 7e 37 e4 3c 88 00 75 9c"),
        (math.inf, "0c 7f f0 00 00 00 00 00 00"),
        (-math.inf, "0c ff f0 00 00 00 00 00 00"),
        (0.30000000000000004, "0c 3f d3 33 33 33 33 33 34"),
        (123.456789, "1a 95 9a ef 3a"),  # six decimals, N = 123456789
        (0.123456, "1a c0 c4 07"),
        (1234.5678901, "0c 40 93 4a 45 84 fb 7c e4"),  # seven decimals
        (5, "14 05"),  # an int converts to the float 5.0
    ],
)
def test_encode_float_bytes(value, encoded):
    assert quillbin.encode_float(value) == bytes.fromhex(encoded)


def test_nan_takes_the_raw_form():
    out = quillbin.encode_float(math.nan)
    assert out[0] == 0x0C and len(out) == 9
    assert math.isnan(struct.unpack(">d", out[1:])[0])


@pytest.mark.parametrize(
    "value, scaled",
    [
        (26843545.4, True),  # below 268435455 / 10
        (26843545.5, False),  # equal to the quotient: not below it
        (2684354.54, True),
        (2684354.55, False),  # 268435455 / 100
    ],
)
def test_one_decimal_scaled_only_below_limit_over_ten(value, scaled):
    out = quillbin.encode_float(value)
    assert (out[0] != 0x0C) is scaled
