"""The process around the module: memory limits, SIGBUS dispositions, several interpreters and
many threads. Each case that could end the interpreter runs in a child process."""

import os
import signal
import textwrap

import pytest

import quillbin

# --- running out of memory -------------------------------------------------------------------

# Prelude of every memory case: `limit(extra)` caps the address space at what the process maps
# now plus `extra` bytes (after the module and its allocator are warmed up); `attempt` runs the
# call and prints how it ended; afterwards a small round trip shows that the interpreter and
# the module still work. mimalloc is told not to reserve address space ahead (by default it
# takes 1 GiB at its first allocation, which a limit set afterwards would not cover), so that
# every allocation of the module meets the limit.
MEMORY_PRELUDE = """
import os, resource, sys
os.environ['MIMALLOC_ARENA_RESERVE'] = '0'
import quillbin
sys.path.insert(0, {tests!r})
from wire import varint
quillbin.unpack(quillbin.pack([1, 'warm', 2.5], 1, 0, 0.0, 0), 1, 0)

def limit(extra):
    status = open('/proc/self/status').read()
    vm = int(next(l for l in status.splitlines() if l.startswith('VmSize')).split()[1]) << 10
    resource.setrlimit(resource.RLIMIT_AS, (vm + extra, vm + extra))

def attempt(call):
    try:
        call()
    except MemoryError as e:
        print('MemoryError', getattr(e, '__notes__', []))
    else:
        print('no error')
    print('alive', quillbin.unpack(quillbin.pack({{'after': (1, 2)}}, 1, 0, 0.0, 0), 1, 0)[0])
"""

MIB = 1 << 20

MEMORY_CASES = {
    # A sequence claiming 2**50 items: the reservation for its copy fails at once.
    "unpack of a huge claimed sequence": ("attempt(lambda: quillbin.unpack(range(2**50), 0, 0))", ["while processing 'buffer'"]),
    "decode_varint of a huge claimed sequence": ("attempt(lambda: quillbin.decode_varint(range(2**50), 0))", ["while processing 'buffer'"]),
    "explains of a huge claimed sequence": ("attempt(lambda: quillbin.explains(range(2**50), 0, 0))", ["while processing 'buffer'"]),
    # The private copy of a bytearray that fits once but not twice.
    "copy of a large bytearray": (
        f"b = bytearray({128 * MIB}); limit({64 * MIB}); attempt(lambda: quillbin.unpack(b, 0, 0))",
        ["while processing 'buffer'"],
    ),
    # 128 MiB of output from a value that is one 16 MiB object eight times.
    "pack beyond the limit": (
        f"v = [bytes({16 * MIB})] * 8; limit({64 * MIB}); attempt(lambda: quillbin.pack(v, 1, 0, 0.0, 0))",
        [],
    ),
    # 16 Mi elements: 16 MiB of stream, 256 MiB of parsed nodes.
    "unpack of a value beyond the limit": (
        f"s = b'\\x0e' + varint({16 * MIB}) + bytes({16 * MIB}); limit({64 * MIB}); attempt(lambda: quillbin.unpack(s, 0, 0))",
        [],
    ),
    # A bytes value as large as the room left.
    "unpack of a bytes value beyond the limit": (
        f"s = b'\\x13' + varint({96 * MIB}) + bytes({96 * MIB}); limit({64 * MIB}); attempt(lambda: quillbin.unpack(s, 0, 0))",
        [],
    ),
    # 2 Mi Nones: about 250 MiB of trace.
    "explains of a trace beyond the limit": (
        f"s = b'\\x0e' + varint({2 * MIB}) + bytes({2 * MIB}); limit({64 * MIB}); attempt(lambda: quillbin.explains(s, 0, 0))",
        [],
    ),
}


@pytest.mark.unsanitized("an address-space limit leaves no room for the sanitizer's shadow memory")
@pytest.mark.parametrize("case", MEMORY_CASES.values(), ids=MEMORY_CASES.keys())
def test_running_out_of_memory_raises_memory_error(run_python, case):
    call, notes = case
    out = run_python(MEMORY_PRELUDE.format(tests=os.path.dirname(__file__)) + call + "\n", timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [f"MemoryError {notes!r}", "alive {'after': (1, 2)}"]


@pytest.mark.unsanitized("the copy reserves gigabytes of address space")
def test_a_long_sequence_copy_can_be_interrupted(run_python):
    # 2 GiB of untouched anonymous memory read item by item (through a memoryview, whose items
    # are made in C with no Python code between them) would take minutes; a signal handler that
    # raises ends the copy within a few thousand items of the signal. The signal comes after
    # 0.2 s of the process's processor time, not of elapsed time, so that a busy machine cannot
    # deliver it before the copy has begun.
    out = run_python(
        textwrap.dedent(
            """
            import mmap, signal, quillbin
            class Stop(Exception):
                pass
            def stop(signum, frame):
                raise Stop
            signal.signal(signal.SIGPROF, stop)
            signal.setitimer(signal.ITIMER_PROF, 0.2)
            try:
                quillbin.unpack(memoryview(mmap.mmap(-1, 1 << 31)), 0, 0)
            except Stop as e:
                print('stopped', e.__notes__)
            """
        ),
        timeout=60,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "stopped [\"while processing 'buffer'\"]"


# --- SIGBUS dispositions ---------------------------------------------------------------------

# The program arranges SIGBUS one way, then the module maps a file (installing its guard), then
# SIGBUS arrives: sent by a process (os.kill, pthread_kill) or raised by a fault in a mapping
# that is not the module's. Around the sent signals, a file shortened while the module reads
# it must still give the module's own error.
SIGBUS_SCRIPT = """
import faulthandler, mmap, os, resource, signal, tempfile, threading
import quillbin
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
directory = tempfile.mkdtemp()
hits = []

def file_of(name, content):
    path = os.path.join(directory, name)
    with open(path, 'wb') as f:
        f.write(content)
    return path

def shortened_read():
    # A list of 20000 ints; the first write() cuts the file down to 10 bytes.
    path = file_of('shrinking', b'\\x07\\x0e\\xa0\\x9c\\x01' + b'\\x3d' * 20000)
    fd = os.open(path, os.O_RDONLY)
    class Cut:
        def write(self, chunk):
            os.truncate(path, 10)
            return len(chunk)
        def flush(self):
            pass
    try:
        quillbin.explain(fd, Cut(), 1, 0)
    except OSError as e:
        print('OSError:', e, flush=True)
    finally:
        os.close(fd)

{arrange}
fd = os.open(file_of('small', quillbin.pack([1, 2], 1, 0, 0.0, 0)), os.O_RDONLY)
quillbin.unpackf(fd, 1, 0)
quillbin.checksum_file(fd)
{act}
print('survived', hits, flush=True)
"""

ARRANGE = {
    "default": "",
    "ignore": "signal.signal(signal.SIGBUS, signal.SIG_IGN)",
    "handler": "signal.signal(signal.SIGBUS, lambda signum, frame: hits.append(signum))",
    "faulthandler": "faulthandler.enable()",
}

ACT = {
    "sent": textwrap.dedent(
        """
        os.kill(os.getpid(), signal.SIGBUS)
        shortened_read()
        signal.pthread_kill(threading.get_ident(), signal.SIGBUS)
        shortened_read()
        """
    ),
    # A fault in a mapping of the program's own, outside every range the module watches.
    "fault": textwrap.dedent(
        """
        path = file_of('foreign', bytes(1 << 16))
        with open(path, 'rb') as f:
            m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        os.truncate(path, 0)
        print('read', m[1 << 15], flush=True)
        """
    ),
}

SHORTENED = "OSError: the file was shortened or could not be read while it was mapped"


@pytest.mark.parametrize(
    "arrange, act, returncode, stdout, stderr",
    [
        # A sent signal follows the program's disposition, and the guard stays in force.
        ("ignore", "sent", 0, [SHORTENED, SHORTENED, "survived []"], None),
        ("handler", "sent", 0, [SHORTENED, SHORTENED, f"survived [{int(signal.SIGBUS)}, {int(signal.SIGBUS)}]"], None),
        ("default", "sent", -signal.SIGBUS, [], None),
        # A fault that is not the module's gets what it would get without the module.
        ("default", "fault", -signal.SIGBUS, [], None),
        ("ignore", "fault", -signal.SIGBUS, [], None),
        ("faulthandler", "fault", -signal.SIGBUS, [], "Fatal Python error: Bus error"),
    ],
)
def test_sigbus_not_caused_by_a_mapping_follows_the_programs_disposition(run_python, arrange, act, returncode,
                                                                         stdout, stderr):
    out = run_python(SIGBUS_SCRIPT.format(arrange=ARRANGE[arrange], act=ACT[act]), timeout=60)
    assert out.returncode == returncode, out.stderr
    assert out.stdout.splitlines() == stdout
    if stderr is not None:
        assert stderr in out.stderr


# --- several interpreters --------------------------------------------------------------------

# What an interpreter does with the module: datetimes with a named zone, a fixed offset and
# none packed and read back, packf into a file opened in text mode, and explain into a text
# object of its own class.
INTERPRETER_USE = """
import datetime, io, os, zoneinfo
import quillbin
values = [datetime.datetime(2024, 5, 1, 12, tzinfo=zoneinfo.ZoneInfo({key!r})),
          datetime.datetime(2024, 5, 1, 12, tzinfo=datetime.timezone(datetime.timedelta(hours=-3))),
          datetime.datetime(2024, 5, 1, 12, 30)]
stream = quillbin.pack(values, 1, 0, 0.0, 0)
assert quillbin.unpack(stream, 1, 0) == (values, len(stream)), 'unpack'
path = os.path.join({directory!r}, {key!r}.replace('/', '-'))
with open(path, 'w') as f:
    quillbin.packf(f, 'only ascii', 1, 0, 0.0, 0)
with open(path, 'rb') as f:
    assert f.read() == quillbin.pack('only ascii', 1, 0, 0.0, 0), 'packf'
class Lines(io.TextIOBase):
    def __init__(self):
        self.parts = []
    def write(self, text):
        self.parts.append(text)
        return len(text)
lines = Lines()
fd = os.open(path, os.O_RDONLY)
quillbin.explain(fd, lines, 1, 0)
os.close(fd)
assert all(type(p) is str for p in lines.parts), 'explain wrote bytes to a text object'
assert ''.join(lines.parts) == quillbin.explains(quillbin.pack('only ascii', 1, 0, 0.0, 0), 1, 0), 'explain'
"""


def test_an_interpreter_uses_nothing_of_a_destroyed_one(run_python, tmp_path):
    # A legacy sub-interpreter (sharing the interpreter lock, as embedding servers run them)
    # uses the module first and is destroyed; the main interpreter then does the same with
    # another zone, which its own zoneinfo module has never loaded.
    pytest.importorskip("_testcapi", reason="builds without the interpreter's test modules cannot start one")
    out = run_python(
        textwrap.dedent(
            f"""
            import gc
            import _testcapi
            assert _testcapi.run_in_subinterp({INTERPRETER_USE.format(key="Europe/Paris", directory=str(tmp_path))!r}) == 0
            gc.collect()
            exec({INTERPRETER_USE.format(key="America/New_York", directory=str(tmp_path))!r})
            print('main interpreter done')
            """
        )
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "main interpreter done", out.stderr


# --- many threads ----------------------------------------------------------------------------

VALUES_SOURCE = """
import datetime, zoneinfo
paris = zoneinfo.ZoneInfo('Europe/Paris')
VALUES = [
    {'id': i, 'name': f'item {i}', 'tags': ('a', 'b' * (i % 5)), 'score': i / 8, 'big': 2**40 + i,
     'when': datetime.datetime(2024, 1, 1 + i % 28, 12, tzinfo=paris),
     'offset': datetime.datetime(2024, 3, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=i % 12))),
     'naive': datetime.datetime(2020, 1, 1, i % 24), 'blob': bytes([i % 256]) * 10, 'set': {i, i + 1},
     'long': 'x' * 200 + str(i)}
    for i in range(150)
]
"""

THREADS_SCRIPT = """
import io, os, sys, threading, zlib
import quillbin
{values}
directory = {directory!r}
expected_stream = open(os.path.join(directory, 'stream'), 'rb').read()
expected_trace = open(os.path.join(directory, 'trace'), encoding='utf-8').read()
expected_value = (VALUES, len(expected_stream))
shared = os.open(os.path.join(directory, 'stream'), os.O_RDONLY)
sys.setswitchinterval(1e-5)
start = threading.Barrier({threads})
faults = []

def check(what, got, want):
    if got != want:
        faults.append(what)

def work(n):
    start.wait()
    own = os.path.join(directory, f'own-{{n}}')
    for _ in range({rounds}):
        try:
            stream = quillbin.pack(VALUES, 1, 0, 268435455.0, 20)
            check('pack', stream, expected_stream)
            check('unpack', quillbin.unpack(stream, 1, 0), expected_value)
            check('explains', quillbin.explains(stream, 1, 0), expected_trace)
            with open(own, 'wb') as f:
                quillbin.packf(f, VALUES, 1, 0, 268435455.0, 20)
            fd = os.open(own, os.O_RDONLY)
            try:
                check('packf', os.pread(fd, len(expected_stream) + 1, 0), expected_stream)
                check('unpackf own', quillbin.unpackf(fd, 1, 0), expected_value)
            finally:
                os.close(fd)
            check('unpackf shared', quillbin.unpackf(shared, 1, 0), expected_value)
            text = io.StringIO()
            quillbin.explain(shared, text, 1, 0)
            check('explain', text.getvalue(), expected_trace)
            check('checksum_file', quillbin.checksum_file(shared), zlib.adler32(expected_stream))
        except BaseException as e:
            faults.append(repr(e))

threads = [threading.Thread(target=work, args=(n,)) for n in range({threads})]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(sorted(set(faults)))
"""


def test_threads_sharing_values_and_files_get_the_single_threaded_results(run_python, tmp_path):
    # The reference comes from this process, one call at a time; the child's threads start
    # together on a fresh module, so its lazy set-up races too.
    namespace = {}
    exec(VALUES_SOURCE, namespace)
    values = namespace["VALUES"]
    stream = quillbin.pack(values, 1, 0, 268435455.0, 20)
    assert quillbin.unpack(stream, 1, 0) == (values, len(stream))
    (tmp_path / "stream").write_bytes(stream)
    (tmp_path / "trace").write_text(quillbin.explains(stream, 1, 0), encoding="utf-8")
    out = run_python(THREADS_SCRIPT.format(values=VALUES_SOURCE, directory=str(tmp_path), threads=8, rounds=6))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[]"
