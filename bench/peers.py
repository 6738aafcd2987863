"""The codecs measured side by side: quillbin in two settings and the serializers users pick."""

import marshal
import pickle

import quillbin

COMPACT = (268435455.0, 100)
FAST = (0.0, 0)


def _quillbin(float_limit, string_limit):
    def dumps(value):
        return quillbin.pack(value, 1, 0, float_limit, string_limit)

    def loads(data):
        return quillbin.unpack(data, 1, 0)[0]

    return dumps, loads


def peers():
    out = {
        "quillbin compact": _quillbin(*COMPACT),
        "quillbin fast": _quillbin(*FAST),
        "pickle 5": (lambda v: pickle.dumps(v, protocol=5), pickle.loads),
        "marshal": (marshal.dumps, marshal.loads),
    }
    try:
        import msgpack

        out["msgpack"] = (
            lambda v: msgpack.packb(v, datetime=True),
            lambda b: msgpack.unpackb(b, timestamp=3, strict_map_key=False),
        )
    except ImportError:
        pass
    try:
        import msgspec

        enc, dec = msgspec.msgpack.Encoder(), msgspec.msgpack.Decoder()
        out["msgspec"] = (enc.encode, dec.decode)
    except ImportError:
        pass
    try:
        import orjson

        out["orjson"] = (orjson.dumps, orjson.loads)
    except ImportError:
        pass
    try:
        import cbor2

        out["cbor2"] = (cbor2.dumps, cbor2.loads)
    except ImportError:
        pass
    return out


def is_quillbin(name):
    return name.startswith("quillbin")
