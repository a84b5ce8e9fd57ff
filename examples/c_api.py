"""The C API from Python, through ctypes: packs a folder, then lists the package and reads an
entry.

    python3 c_api.py LIBRARY FOLDER OUTPUT

LIBRARY is the C API's shared library (libkvpak_c.so, kvpak_c.dll)."""
import ctypes
import sys

KVPAK_OK = 0
KVPAK_PAK2 = 2

if len(sys.argv) != 4:
    sys.exit("usage: c_api.py LIBRARY FOLDER OUTPUT")
lib = ctypes.CDLL(sys.argv[1])
# Every function gets its types declared: ctypes would otherwise pass pointers as int.
lib.kvpak_build_folder.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_uint]
lib.kvpak_open.restype = ctypes.c_void_p
lib.kvpak_open.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]
lib.kvpak_close.argtypes = [ctypes.c_void_p]
lib.kvpak_count.restype = ctypes.c_size_t
lib.kvpak_count.argtypes = [ctypes.c_void_p]
lib.kvpak_name.restype = ctypes.c_char_p
lib.kvpak_name.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
lib.kvpak_read.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p),
                           ctypes.POINTER(ctypes.c_size_t)]
lib.kvpak_free.argtypes = [ctypes.c_void_p]
lib.kvpak_error_text.restype = ctypes.c_char_p
lib.kvpak_error_text.argtypes = [ctypes.c_int]


def check(error, what):
    if error != KVPAK_OK:
        sys.exit("%s: %s" % (what, lib.kvpak_error_text(error).decode()))


folder, output = sys.argv[2].encode(), sys.argv[3].encode()
check(lib.kvpak_build_folder(folder, output, KVPAK_PAK2, 0), sys.argv[2])
error = ctypes.c_int()
pak = lib.kvpak_open(output, ctypes.byref(error))
check(error.value, sys.argv[3])
try:
    names = [lib.kvpak_name(pak, i) for i in range(lib.kvpak_count(pak))]
    for name in names:
        data, size = ctypes.c_void_p(), ctypes.c_size_t()
        check(lib.kvpak_read(pak, name, ctypes.byref(data), ctypes.byref(size)), name.decode())
        content = ctypes.string_at(data, size.value)
        lib.kvpak_free(data)
        print("%s: %d bytes" % (name.decode("utf-8", "replace"), len(content)))
finally:
    lib.kvpak_close(pak)
