"""Descriptor input (checksum_file, unpackf, explain) and file-like output (packf, explain)."""

import errno
import os
import zlib

import pytest

import quillbin


@pytest.fixture
def make_file(tmp_path):
    """Writes `content` to a new file and opens it read-only; the descriptors are closed at the end."""
    opened = []

    def make(content, flags=os.O_RDONLY):
        path = tmp_path / f"f{len(opened)}"
        path.write_bytes(content)
        fd = os.open(path, flags)
        opened.append(fd)
        return fd

    yield make
    for fd in opened:
        os.close(fd)


# --- checksum_file ---------------------------------------------------------------------------


@pytest.mark.parametrize("content", [b"", b"a", bytes(range(256)) * 1000])
def test_checksum_file_is_adler32_of_the_whole_file(make_file, content):
    fd = make_file(content)
    os.lseek(fd, 0, os.SEEK_END)
    assert quillbin.checksum_file(fd) == zlib.adler32(content)
    assert os.lseek(fd, 0, os.SEEK_CUR) == len(content)


def test_checksum_file_of_empty_file_is_one(make_file):
    assert quillbin.checksum_file(make_file(b"")) == 1


# --- the descriptor rule and mapping failures -------------------------------------------------


@pytest.fixture
def stdin_file(tmp_path):
    """Descriptor 0 temporarily names a file with known content."""
    path = tmp_path / "stdin"
    path.write_bytes(b"on descriptor zero")
    saved = os.dup(0)
    fd = os.open(path, os.O_RDONLY)
    os.dup2(fd, 0)
    os.close(fd)
    yield b"on descriptor zero"
    os.dup2(saved, 0)
    os.close(saved)


@pytest.mark.parametrize("number", [0, 4294967296, -4294967296, 3 * 4294967296])
def test_descriptor_is_the_low_32_bits(stdin_file, number):
    assert quillbin.checksum_file(number) == zlib.adler32(stdin_file)


def test_descriptor_high_bits_keep_their_low_part(make_file):
    fd = make_file(b"abc")
    assert quillbin.checksum_file(fd + 4294967296) == zlib.adler32(b"abc")
    assert quillbin.checksum_file(fd - 4294967296) == zlib.adler32(b"abc")


@pytest.fixture
def unmappable(make_file):
    """Descriptors that cannot be mapped, by name: (descriptor, exception class, error number)."""
    read_end, write_end = os.pipe()
    write_only = make_file(b"data", os.O_WRONLY)
    closed = os.dup(write_only)
    os.close(closed)  # last, so that no descriptor made here takes its number
    yield {
        "closed": (closed, OSError, errno.EBADF),
        "minus one": (-1, OSError, errno.EBADF),
        "negative": (-12345, OSError, errno.EBADF),
        "low bits minus one": (4294967295, OSError, errno.EBADF),
        "write only": (write_only, PermissionError, errno.EACCES),
        "pipe": (read_end, OSError, errno.ENODEV),
    }
    os.close(read_end)
    os.close(write_end)


UNMAPPABLE = ["closed", "minus one", "negative", "low bits minus one", "write only", "pipe"]


def check_os_error(info, cls, number):
    assert type(info.value) is cls
    assert info.value.args == (f"{os.strerror(number)} (os error {number})",)
    assert info.value.errno is None and info.value.filename is None


@pytest.mark.parametrize("name", UNMAPPABLE)
def test_checksum_file_of_unmappable_descriptor(unmappable, name):
    fd, cls, number = unmappable[name]
    with pytest.raises(OSError) as info:
        quillbin.checksum_file(fd)
    check_os_error(info, cls, number)
