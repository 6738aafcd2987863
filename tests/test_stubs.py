"""The type stub against the module's behaviour: every argument type the stub admits is accepted,
and every result has the type the stub names. (Names and parameters are compared by stubtest in
the pip install check; it cannot see what types a native function accepts or returns.)"""

import ast
import os
import pathlib
import tempfile

import pytest

import quillbin

STUB = pathlib.Path(__file__).parent.parent / "stubs" / "quillbin.pyi"
TREE = ast.parse(STUB.read_text())
FUNCTIONS = {node.name: node for node in TREE.body if isinstance(node, ast.FunctionDef)}


class IndexOnly:
    """An object that is SupportsIndex and nothing more."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatOnly:
    """An object that is SupportsFloat and nothing more."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class BytesSubclass(bytes):
    pass


def minimal_writer():
    """An object with exactly the methods of the stub's _Writable protocol."""
    protocol = next(n for n in TREE.body if isinstance(n, ast.ClassDef) and n.name == "_Writable")
    methods = {f.name for f in protocol.body if isinstance(f, ast.FunctionDef)}
    written = []
    namespace = {}
    if "write" in methods:
        namespace["write"] = lambda self, data: written.append(data) or len(data)
    if "flush" in methods:
        namespace["flush"] = lambda self: None
    return type("Writer", (), namespace)()


# Values of exactly the admitted types, built from a valid baseline value.
SAMPLES = {
    "Any": lambda v: [v],
    "int": lambda v: [v],
    "bytes": lambda v: [v, BytesSubclass(v)],
    "SupportsIndex": lambda v: [v, IndexOnly(v)],
    "SupportsFloat | SupportsIndex": lambda v: [v, float(v), int(v), FloatOnly(float(v)), IndexOnly(int(v))],
    "_Buffer": lambda v: [v, bytearray(v), list(v), tuple(v), [IndexOnly(b) for b in v]],
    "_Writable": lambda v: [minimal_writer()],
}

RESULTS = {
    "bytes": lambda r: type(r) is bytes,
    "int": lambda r: type(r) is int,
    "str": lambda r: type(r) is str,
    "None": lambda r: r is None,
    "tuple[int, int]": lambda r: type(r) is tuple and len(r) == 2 and all(type(x) is int for x in r),
    "tuple[Any, int]": lambda r: type(r) is tuple and len(r) == 2 and type(r[1]) is int,
}

STREAM = quillbin.pack([1, "x", 2.5], 1, 0, 100.0, 100)


@pytest.fixture(scope="module")
def fd():
    with tempfile.TemporaryFile() as f:
        f.write(STREAM)
        f.flush()
        yield f.fileno()


def baselines(fd):
    pack_args = dict(data=[1, "x"], protocol_version=1, max_depth=0, float_limit=100, string_length_limit=100)
    return {
        "pack": pack_args,
        "packf": dict(py_file=None, **pack_args),
        "unpack": dict(buffer=STREAM, offset=1, max_depth=0),
        "unpackf": dict(fd=fd, offset=1, max_depth=0),
        "explains": dict(buffer=STREAM, offset=1, max_depth=0),
        "explain": dict(file_descriptor=fd, py_file=None, offset=1, max_depth=0),
        "checksum": dict(bts=b"abc"),
        "checksum_file": dict(fd=fd),
        "encode_float": dict(value=2),
        "encode_varint": dict(number=300),
        "decode_varint": dict(buffer=b"\xac\x02", offset=0),
    }


def parameters(name):
    return [(a.arg, ast.unparse(a.annotation)) for a in FUNCTIONS[name].args.args]


def test_stub_describes_every_exported_function():
    assert sorted(FUNCTIONS) == sorted(quillbin.__all__)


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_every_admitted_argument_type_is_accepted(name, fd):
    baseline = baselines(fd)[name]
    returns = ast.unparse(FUNCTIONS[name].returns)
    assert returns in RESULTS, f"no result check for {returns!r}"
    for param, annotation in parameters(name):
        assert annotation in SAMPLES, f"no samples for {annotation!r} ({name}.{param})"
        for sample in SAMPLES[annotation](baseline[param]):
            args = {p: SAMPLES[a](baseline[p])[0] for p, a in parameters(name)}
            args[param] = sample
            result = getattr(quillbin, name)(**args)
            assert RESULTS[returns](result), f"{name} with {param}={sample!r} returned {result!r}"
