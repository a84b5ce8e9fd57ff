"""The C API from Python's ctypes, through the shared library: a pak2 package made here by hand,
opened from a file and from memory, listed, looked up, read whole and streamed, and errors.

    python3 c_api_test.py PATH-OF-libkvpak_c
"""
import ctypes
import os
import struct
import sys
import tempfile
import zlib

lib = ctypes.CDLL(sys.argv[1])
c_size_p = ctypes.POINTER(ctypes.c_size_t)
lib.kvpak_open.restype = ctypes.c_void_p
lib.kvpak_open.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]
lib.kvpak_open_memory.restype = ctypes.c_void_p
lib.kvpak_open_memory.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_int)]
lib.kvpak_close.argtypes = [ctypes.c_void_p]
lib.kvpak_count.restype = ctypes.c_size_t
lib.kvpak_count.argtypes = [ctypes.c_void_p]
lib.kvpak_name.restype = ctypes.c_char_p
lib.kvpak_name.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
lib.kvpak_find.argtypes = [ctypes.c_void_p, ctypes.c_char_p, c_size_p]
lib.kvpak_read.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p), c_size_p]
lib.kvpak_free.argtypes = [ctypes.c_void_p]
lib.kvpak_open_entry.restype = ctypes.c_void_p
lib.kvpak_open_entry.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_int)]
lib.kvpak_reader_read.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, c_size_p]
lib.kvpak_reader_close.argtypes = [ctypes.c_void_p]
lib.kvpak_error_text.restype = ctypes.c_char_p
lib.kvpak_error_text.argtypes = [ctypes.c_int]

KVPAK_OK, KVPAK_NOT_FOUND, KVPAK_NOT_A_PACKAGE, KVPAK_REFUSED, KVPAK_ENTRY_DAMAGED = 0, 1, 2, 3, 4


def name_hash(name):
    h = 0x811C9DC5
    for unit in name.encode("utf-16-le")[::2]:
        if 0x41 <= unit <= 0x5A:
            unit |= 0x20
        h = ((h * 0x01000193) & 0xFFFFFFFF) ^ unit
    return h


def pak2(files):
    """A pak2 package of (name, bytes) pairs, names ASCII."""
    streams = [zlib.compress(content) for _, content in files]
    index_end = 36 + sum(16 + 2 * len(name) for name, _ in files)
    index, offset = struct.pack("<I", len(files)), index_end
    for (name, _), stream in zip(files, streams):
        index += struct.pack("<II", name_hash(name), len(name)) + name.encode("utf-16-le")
        index += struct.pack("<II", offset, len(stream))
        offset += len(stream)
    return b"kv pak2".ljust(32, b"\0") + index + b"".join(streams)


failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


big = bytes(range(256)) * 400
files = [("Textures\\Stone.png", b"not really a png"), ("big.bin", big)]
package = pak2(files)
error = ctypes.c_int(-1)

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "p\u00e4ck.dat")  # a non-ASCII path, passed as UTF-8
    with open(path, "wb") as f:
        f.write(package)
    pak = lib.kvpak_open(path.encode("utf-8"), ctypes.byref(error))
    check(pak and error.value == KVPAK_OK, "open a file")
    check(lib.kvpak_count(pak) == 2, "count")
    check(lib.kvpak_name(pak, 0) == b"Textures/Stone.png", "name with '/'")

    index = ctypes.c_size_t()
    check(lib.kvpak_find(pak, b"textures/stone.PNG", ctypes.byref(index)) == KVPAK_OK and index.value == 0, "find")
    data, size = ctypes.c_void_p(), ctypes.c_size_t()
    check(lib.kvpak_read(pak, b"TEXTURES\\stone.png", ctypes.byref(data), ctypes.byref(size)) == KVPAK_OK, "read")
    check(ctypes.string_at(data, size.value) == files[0][1], "read content")
    lib.kvpak_free(data)
    check(lib.kvpak_read(pak, b"absent", ctypes.byref(data), ctypes.byref(size)) == KVPAK_NOT_FOUND, "absent")

    reader = lib.kvpak_open_entry(pak, 1, ctypes.byref(error))
    piece, got, streamed = ctypes.create_string_buffer(1000), ctypes.c_size_t(), b""
    while lib.kvpak_reader_read(reader, piece, len(piece), ctypes.byref(got)) == KVPAK_OK and got.value:
        streamed += piece.raw[: got.value]
    lib.kvpak_reader_close(reader)
    check(streamed == big, "streamed content")
    lib.kvpak_close(pak)

    missing = lib.kvpak_open(os.path.join(folder, "none.dat").encode("utf-8"), ctypes.byref(error))
    check(not missing and error.value == KVPAK_NOT_FOUND, "missing file")

memory = ctypes.create_string_buffer(package, len(package))
pak = lib.kvpak_open_memory(memory, len(package), ctypes.byref(error))
check(pak and lib.kvpak_count(pak) == 2, "open from memory")
lib.kvpak_close(pak)
text = ctypes.create_string_buffer(b"plain text, not a package at all, long enough")
check(not lib.kvpak_open_memory(text, 46, ctypes.byref(error)) and error.value == KVPAK_NOT_A_PACKAGE, "not a package")
check(lib.kvpak_error_text(KVPAK_REFUSED).startswith(b"damaged package"), "error text")

for what in failures:
    print("c_api_test.py: failed:", what, file=sys.stderr)
print("c_api_test.py:", "all checks held" if not failures else "%d failed" % len(failures))
sys.exit(1 if failures else 0)
