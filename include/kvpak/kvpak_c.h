/** @file
 * The kvpak library for C, and for C#, Python or Rust through their foreign-function interfaces.
 *
 * A package opened here serves any number of threads at once, as kvpak::package does. Names
 * are UTF-8 with '/' or '\' between folders, ASCII letters in either case. Every call that can
 * fail returns a kvpak_error, 0 being success; kvpak_error_text() gives it in words.
 *
 * @code{.c}
 * kvpak_error error;
 * kvpak_package* pak = kvpak_open("assets.dat", &error);
 * void* data; size_t size;
 * if (pak && kvpak_read(pak, "images/logo.png", &data, &size) == KVPAK_OK) { ...; kvpak_free(data); }
 * kvpak_close(pak);
 * @endcode
 *
 * Link with the shared library kvpak_c (pkg-config: kvpak_c; CMake: kvpak::kvpak_c). On
 * Windows, define KVPAK_C_DLL to import the functions from kvpak_c.dll (the CMake target and
 * the pkg-config file do).
 */
#ifndef KVPAK_KVPAK_C_H
#define KVPAK_KVPAK_C_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && defined(KVPAK_C_BUILDING_DLL)
#define KVPAK_C_API __declspec(dllexport)
#elif defined(_WIN32) && defined(KVPAK_C_DLL)
#define KVPAK_C_API __declspec(dllimport)
#elif defined(__GNUC__)
#define KVPAK_C_API __attribute__((visibility("default")))
#else
#define KVPAK_C_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** What a call gives back: KVPAK_OK, or why it failed. */
typedef enum kvpak_error {
  KVPAK_OK = 0,               /**< success */
  KVPAK_NOT_FOUND = 1,        /**< no entry of that name, or no file at that path */
  KVPAK_NOT_A_PACKAGE = 2,    /**< the file does not begin with the magic of a known format */
  KVPAK_REFUSED = 3,          /**< the index is damaged or does not fit the file */
  KVPAK_ENTRY_DAMAGED = 4,    /**< the entry's bytes lie outside the file or do not restore */
  KVPAK_IO_ERROR = 5,         /**< the system could not read the file */
  KVPAK_TOO_LARGE = 6,        /**< the entry restores to more than 4 GiB - 1 bytes */
  KVPAK_OUT_OF_MEMORY = 7,    /**< memory for the result could not be had */
  KVPAK_BUFFER_TOO_SMALL = 8, /**< kvpak_read_into: the entry does not fit the buffer */
  KVPAK_INVALID_ARGUMENT = 9  /**< a null pointer, or an index past the last entry */
} kvpak_error;

/** The package formats. */
typedef enum kvpak_format {
  KVPAK_PAK0, /**< files stored as they are */
  KVPAK_PAK1, /**< files stored as they are, with a hash of each name */
  KVPAK_PAK2  /**< each file one zlib stream (kvpack's format) */
} kvpak_format;

/** An opened package (kvpak_open, kvpak_open_memory); any number of threads may read it at once. */
typedef struct kvpak_package kvpak_package;
/** A streamed read of one entry (kvpak_open_entry); one thread at a time. */
typedef struct kvpak_reader kvpak_reader;

/** Opening: null on failure, with the reason in *error (which may be null). */
KVPAK_C_API kvpak_package* kvpak_open(const char* path, kvpak_error* error);
/** A package held in memory: the caller keeps `data` alive and unchanged until kvpak_close and
 * the last kvpak_reader_close of its readers. */
KVPAK_C_API kvpak_package* kvpak_open_memory(const void* data, size_t size, kvpak_error* error);
/** Closes the package and frees what it holds (a null package is allowed). Readers opened from it
 * may still be read until kvpak_reader_close. */
KVPAK_C_API void kvpak_close(kvpak_package* package);

/** The entries, by their position in the index: 0 .. kvpak_count() - 1. */
KVPAK_C_API size_t kvpak_count(const kvpak_package* package);
/** UTF-8, '/' between folders; valid until kvpak_close. Null past the last entry. */
KVPAK_C_API const char* kvpak_name(const kvpak_package* package, size_t i);
/** Stored bytes (the compressed size in pak2); 0 past the last entry. */
KVPAK_C_API uint32_t kvpak_stored_size(const kvpak_package* package, size_t i);
/** Whether entries are stored compressed (pak2). */
KVPAK_C_API int kvpak_compressed(const kvpak_package* package);
/** The position of the entry a reader asking for `name` gets. */
KVPAK_C_API kvpak_error kvpak_find(const kvpak_package* package, const char* name, size_t* i);

/** The entry's content in memory of its own, which the caller frees with kvpak_free. */
KVPAK_C_API kvpak_error kvpak_read(const kvpak_package* package, const char* name, void** data, size_t* size);
/** The same for entry i (also one that no name finds). */
KVPAK_C_API kvpak_error kvpak_read_at(const kvpak_package* package, size_t i, void** data, size_t* size);
/** Frees what kvpak_read and kvpak_read_at gave (null is allowed). */
KVPAK_C_API void kvpak_free(void* data);
/** Entry i's content into the caller's buffer; *size is how many bytes were written.
 * KVPAK_BUFFER_TOO_SMALL when more would follow (the buffer then holds the first `capacity`). */
KVPAK_C_API kvpak_error kvpak_read_into(const kvpak_package* package, size_t i, void* buffer, size_t capacity,
                                        size_t* size);

/** A streamed read of entry i: memory stays bounded whatever the entry restores to. */
KVPAK_C_API kvpak_reader* kvpak_open_entry(const kvpak_package* package, size_t i, kvpak_error* error);
/** Up to `capacity` bytes into `buffer`; *got is 0 at the end. */
KVPAK_C_API kvpak_error kvpak_reader_read(kvpak_reader* reader, void* buffer, size_t capacity, size_t* got);
/** Ends a streamed read (a null reader is allowed). */
KVPAK_C_API void kvpak_reader_close(kvpak_reader* reader);

/** Packs every file below the folder `source` into the package `output`, listing the folder as
 * kvpack does (KVPAK_PAK2 gives kvpack's bytes), on `jobs` threads (0: one for each processor the
 * process may use). Files that cannot be opened, and later names equal to earlier ones ignoring
 * case, are left out. The package is written beside `output` and renamed over it when complete:
 * on failure nothing at `output` changes. Paths are UTF-8. */
KVPAK_C_API kvpak_error kvpak_build_folder(const char* source, const char* output, kvpak_format format, unsigned jobs);

/** The error in words (English, static). */
KVPAK_C_API const char* kvpak_error_text(kvpak_error error);

#ifdef __cplusplus
}
#endif

#endif /* KVPAK_KVPAK_C_H */
