"""The codecs measured side by side: quillbin in two settings and the serializers users pick.

Each codec has an in-memory pair (dumps, loads) and a file pair (write, read): `write(value,
path)` writes the whole stream into the file at `path`, `read(path)` reads the value back. The
file pair uses the codec's own file interface where it has one, otherwise one `write` / `read`
of the whole stream."""

import marshal
import pickle

import quillbin

COMPACT = (268435455.0, 100)
FAST = (0.0, 0)


class Codec:
    def __init__(self, name, dumps, loads, write=None, read=None):
        self.name = name
        self.dumps = dumps
        self.loads = loads
        self.write = write or _write_whole(dumps)
        self.read = read or _read_whole(loads)

    @property
    def is_quillbin(self):
        return is_quillbin(self.name)


def _write_whole(dumps):
    def write(value, path):
        with open(path, "wb") as f:
            f.write(dumps(value))

    return write


def _read_whole(loads):
    def read(path):
        with open(path, "rb") as f:
            return loads(f.read())

    return read


def _quillbin(name, float_limit, string_limit):
    pack, unpack, packf, unpackf = quillbin.pack, quillbin.unpack, quillbin.packf, quillbin.unpackf

    def dumps(value):
        return pack(value, 1, 0, float_limit, string_limit)

    def loads(data):
        return unpack(data, 1, 0)[0]

    def write(value, path):
        with open(path, "wb") as f:
            packf(f, value, 1, 0, float_limit, string_limit)

    def read(path):
        with open(path, "rb") as f:
            return unpackf(f.fileno(), 1, 0)[0]

    return Codec(name, dumps, loads, write, read)


def _file_pair(dump, load):
    def write(value, path):
        with open(path, "wb") as f:
            dump(value, f)

    def read(path):
        with open(path, "rb") as f:
            return load(f)

    return write, read


def peers():
    out = [
        _quillbin("quillbin compact", *COMPACT),
        _quillbin("quillbin fast", *FAST),
        Codec("pickle 5", lambda v: pickle.dumps(v, protocol=5), pickle.loads,
              *_file_pair(lambda v, f: pickle.dump(v, f, protocol=5), pickle.load)),
        Codec("marshal", marshal.dumps, marshal.loads, *_file_pair(marshal.dump, marshal.load)),
    ]
    try:
        import msgpack

        out.append(Codec(
            "msgpack",
            lambda v: msgpack.packb(v, datetime=True),
            lambda b: msgpack.unpackb(b, timestamp=3, strict_map_key=False),
            *_file_pair(lambda v, f: msgpack.pack(v, f, datetime=True),
                        lambda f: msgpack.unpack(f, timestamp=3, strict_map_key=False)),
        ))
    except ImportError:
        pass
    try:
        import msgspec

        enc, dec = msgspec.msgpack.Encoder(), msgspec.msgpack.Decoder()
        out.append(Codec("msgspec", enc.encode, dec.decode))
    except ImportError:
        pass
    try:
        import orjson

        out.append(Codec("orjson", orjson.dumps, orjson.loads))
    except ImportError:
        pass
    try:
        import cbor2

        out.append(Codec("cbor2", cbor2.dumps, cbor2.loads, *_file_pair(cbor2.dump, cbor2.load)))
    except ImportError:
        pass
    return {c.name: c for c in out}


def is_quillbin(name):
    return name.startswith("quillbin")
