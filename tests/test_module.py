"""The module boundary: what the module publishes, argument binding and conversion."""

import inspect

import pytest

import quillbin

ALL = [
    "checksum", "checksum_file", "decode_varint", "encode_varint", "encode_float",
    "pack", "packf", "unpack", "unpackf", "explains", "explain",
]

SIGNATURES = {
    "checksum": ["bts"],
    "checksum_file": ["fd"],
    "decode_varint": ["buffer", "offset"],
    "encode_varint": ["number"],
    "encode_float": ["value"],
    "pack": ["data", "protocol_version", "max_depth", "float_limit", "string_length_limit"],
    "packf": ["py_file", "data", "protocol_version", "max_depth", "float_limit", "string_length_limit"],
    "unpack": ["buffer", "offset", "max_depth"],
    "unpackf": ["fd", "offset", "max_depth"],
    "explains": ["buffer", "offset", "max_depth"],
    "explain": ["file_descriptor", "py_file", "offset", "max_depth"],
}


def test_module_doc_and_all():
    assert quillbin.__doc__ == ""
    assert quillbin.__all__ == ALL
    assert all(callable(getattr(quillbin, n)) for n in ALL)


@pytest.mark.parametrize("name", ALL)
def test_signature_and_docstring(name):
    fn = getattr(quillbin, name)
    params = list(inspect.signature(fn).parameters.values())
    assert [p.name for p in params] == SIGNATURES[name]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    assert all(p.default is inspect.Parameter.empty for p in params)
    assert fn.__module__ == "quillbin"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: quillbin.pack(1, 1, 0, 0.0),
         "pack() missing 1 required positional argument: 'string_length_limit'"),
        (lambda: quillbin.pack(1, 1, 0),
         "pack() missing 2 required positional arguments: 'float_limit' and 'string_length_limit'"),
        (lambda: quillbin.pack(),
         "pack() missing 5 required positional arguments: 'data', 'protocol_version', "
         "'max_depth', 'float_limit', and 'string_length_limit'"),
        (lambda: quillbin.unpack(b"", max_depth=0),
         "unpack() missing 1 required positional argument: 'offset'"),
        (lambda: quillbin.decode_varint(b"", 0, 1),
         "decode_varint() takes 2 positional arguments but 3 were given"),
        (lambda: quillbin.checksum(b"", b""),
         "checksum() takes 1 positional arguments but 2 were given"),
        (lambda: quillbin.encode_varint(number=1, x=2),
         "encode_varint() got an unexpected keyword argument 'x'"),
        (lambda: quillbin.decode_varint(b"", buffer=b"", offset=0),
         "decode_varint() got multiple values for argument 'buffer'"),
    ],
)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert not getattr(info.value, "__notes__", None)


def _conversion_error(call):
    with pytest.raises(Exception) as info:
        call()
    return info.value


OUT_OF_RANGE = "out of range integral type conversion attempted"


@pytest.mark.parametrize(
    "call, exc_type, message, param",
    [
        (lambda: quillbin.pack(1, 256, 0, 0.0, 0), OverflowError, OUT_OF_RANGE, "protocol_version"),
        (lambda: quillbin.pack(1, -1, 0, 0.0, 0), OverflowError, OUT_OF_RANGE, "protocol_version"),
        (lambda: quillbin.pack(1, 1.0, 0, 0.0, 0), TypeError, None, "protocol_version"),
        (lambda: quillbin.pack(1, 2**70, 0, 0.0, 0), OverflowError, None, "protocol_version"),
        (lambda: quillbin.pack(1, 1, 2**31, 0.0, 0), OverflowError, OUT_OF_RANGE, "max_depth"),
        (lambda: quillbin.pack(1, 1, -2**31 - 1, 0.0, 0), OverflowError, OUT_OF_RANGE, "max_depth"),
        (lambda: quillbin.pack(1, 1, 0, "x", 0), TypeError, "must be real number, not str", "float_limit"),
        (lambda: quillbin.pack(1, 1, 0, 0.0, 2**31), OverflowError, OUT_OF_RANGE, "string_length_limit"),
        (lambda: quillbin.unpack("abc", 1, 0), TypeError, None, "buffer"),
        (lambda: quillbin.unpack(5, 1, 0), TypeError,
         "'int' object is not an instance of 'Sequence'", "buffer"),
        (lambda: quillbin.unpack([1, 256], 1, 0), OverflowError, OUT_OF_RANGE, "buffer"),
        (lambda: quillbin.unpack([1, -1], 1, 0), OverflowError, OUT_OF_RANGE, "buffer"),
        (lambda: quillbin.unpack([1, "a"], 1, 0), TypeError, None, "buffer"),
        (lambda: quillbin.unpack(b"\x00", -1, 0), OverflowError, None, "offset"),
        (lambda: quillbin.unpack(b"\x00", 2**64, 0), OverflowError, None, "offset"),
        (lambda: quillbin.unpack(b"\x00", 1.5, 0), TypeError, None, "offset"),
        (lambda: quillbin.checksum(bytearray(b"a")), TypeError,
         "'bytearray' object is not an instance of 'bytes'", "bts"),
        (lambda: quillbin.checksum("a"), TypeError, "'str' object is not an instance of 'bytes'", "bts"),
        (lambda: quillbin.checksum_file(2**63), OverflowError, None, "fd"),
        (lambda: quillbin.checksum_file("0"), TypeError, None, "fd"),
        (lambda: quillbin.encode_varint(-1), OverflowError, None, "number"),
        (lambda: quillbin.encode_varint(2**64), OverflowError, None, "number"),
        (lambda: quillbin.encode_float(None), TypeError, None, "value"),
        (lambda: quillbin.explain(0, None, -1, 0), OverflowError, None, "offset"),
        (lambda: quillbin.packf(None, None, 1, 0, 0.0, "x"), TypeError, None, "string_length_limit"),
    ],
)
def test_conversion_errors(call, exc_type, message, param):
    err = _conversion_error(call)
    assert type(err) is exc_type
    if message is not None:
        assert str(err) == message
    assert err.__notes__ == [f"while processing '{param}'"]


def test_str_refused_as_byte_sequence_says_why():
    err = _conversion_error(lambda: quillbin.explains("abc", 0, 0))
    assert type(err) is TypeError and "str" in str(err) and "byte sequence" in str(err)


def test_first_failing_parameter_wins():
    err = _conversion_error(lambda: quillbin.pack(1, 300, "deep", 0.0, 0))
    assert err.__notes__ == ["while processing 'protocol_version'"]


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize(
    "buffer",
    [b"\x00\xac\x02", bytearray(b"\x00\xac\x02"), [0, 0xAC, 2], (0, 0xAC, 2), [0, Index(0xAC), True * 2],
     memoryview(b"\x00\xac\x02")],
)
def test_byte_sequence_forms_are_equivalent(buffer):
    assert quillbin.decode_varint(buffer, 1) == (300, 2)


@pytest.mark.parametrize("fn", ALL)
def test_every_function_accepts_keywords(fn):
    # Binding by keyword must get past the binder; what the call does next is tested elsewhere.
    kwargs = {
        "checksum": dict(bts=b""),
        "checksum_file": dict(fd=-1),
        "decode_varint": dict(buffer=b"\x05", offset=0),
        "encode_varint": dict(number=Index(5)),
        "encode_float": dict(value=5),
        "pack": dict(data=None, protocol_version=True, max_depth=0, float_limit=5, string_length_limit=0),
        "packf": dict(py_file=None, data=None, protocol_version=1, max_depth=0, float_limit=0.0,
                      string_length_limit=0),
        "unpack": dict(buffer=b"\x00\x00", offset=1, max_depth=0),
        "unpackf": dict(fd=-1, offset=0, max_depth=0),
        "explains": dict(buffer=b"\x00\x00", offset=1, max_depth=0),
        "explain": dict(file_descriptor=-1, py_file=None, offset=0, max_depth=0),
    }[fn]
    try:
        getattr(quillbin, fn)(**kwargs)
    except Exception as err:  # noqa: BLE001 - only binding failures matter here
        assert not (type(err) is TypeError and "argument" in str(err)), err


def test_other_cxx_extensions_import_after_quillbin():
    # The module may be the first in the process to load libstdc++; its allocator library must
    # not capture libstdc++'s operator new/delete, or the next C++ extension crashes on import.
    import importlib.util
    import subprocess
    import sys

    if importlib.util.find_spec("numpy") is None:
        pytest.skip("no C++ extension module to load after quillbin")
    code = "import quillbin, numpy; numpy.array([1.5, 2.5]).sum(); quillbin.pack([1], 1, 0, 0.0, 0)"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
