/* The C API from a C program: a pak2 package made here by hand (zlib for the streams), opened
 * from memory and from a file, listed, looked up, read whole, into a buffer and streamed, and
 * the errors a C caller meets. Exit status 0 when everything held. */
#include <kvpak/kvpak_c.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>
#ifdef _WIN32
#include <direct.h>
#define make_folder(path) _mkdir(path)
#define remove_folder(path) _rmdir(path)
#else
#include <sys/stat.h>
#define make_folder(path) mkdir(path, 0755)
/* POSIX remove() deletes an empty directory as well as a file, so no separate call is needed here. */
#define remove_folder(path) remove(path)
#endif

static int failures = 0;

/* A failed condition is printed with its source text and counted, and the run goes on to the next
   check. The do/while (0) makes the macro one statement, so it also works as the body of an
   unbraced if. */
#define CHECK(condition)                                                \
  do {                                                                  \
    if (!(condition)) {                                                 \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                       \
    }                                                                   \
  } while (0)

/* Writes v low byte first and moves the caller's cursor on by four: 0x12345678 becomes 78 56 34
   12. */
static void put32(unsigned char** at, uint32_t v) {
  for (int i = 0; i < 4; ++i) *(*at)++ = (unsigned char)(v >> (8 * i));
}

/* FNV-1 over the UTF-16 units (here ASCII) with 'A'..'Z' folded: the stored hash of a name. */
static uint32_t name_hash(const char* name) {
  uint32_t h = 0x811C9DC5u;
  for (; *name; ++name) {
    unsigned c = (unsigned char)*name;
    /* Setting bit 0x20 lowers an ASCII capital: 'D' (0x44) becomes 'd' (0x64). */
    if (c >= 'A' && c <= 'Z') c |= 0x20;
    /* FNV-1 multiplies before the xor; the other order would be FNV-1a and give other hashes. The
       product wraps modulo 2^32. */
    h = (h * 0x01000193u) ^ c;
  }
  return h;
}

/* A pak2 package of two entries; returns its length. */
static size_t make_package(unsigned char* out, const char* names[2], const char* contents[2]) {
  unsigned char streams[2][4096];
  uLongf lengths[2];
  /* The index ends after the 32-byte header, the 4-byte count and, for each entry, four 32-bit
     fields plus two bytes per name character. With main's names of 15 and 7 characters that is 36
     + 46 + 30 = 112, where the first stream starts. */
  size_t index_end = 32 + 4;
  for (int i = 0; i < 2; ++i) {
    /* compress2 reads the buffer's capacity from here and replaces it with the compressed length. */
    lengths[i] = sizeof streams[i];
    compress2(streams[i], &lengths[i], (const Bytef*)contents[i], (uLong)strlen(contents[i]), Z_DEFAULT_COMPRESSION);
    index_end += 16 + 2 * strlen(names[i]);
  }
  unsigned char* at = out;
  memset(at, 0, 32);
  memcpy(at, "kv pak2", 7);
  at += 32;
  put32(&at, 2);
  size_t offset = index_end;
  for (int i = 0; i < 2; ++i) {
    put32(&at, name_hash(names[i]));
    put32(&at, (uint32_t)strlen(names[i]));
    /* Each ASCII character becomes a little-endian UTF-16 unit with a zero high byte; no
       terminator is stored, as the length precedes the name. */
    for (const char* c = names[i]; *c; ++c) *at++ = (unsigned char)*c, *at++ = 0;
    /* Offsets count from the start of the package, so the streams must follow the index in this
       same order without gaps. */
    put32(&at, (uint32_t)offset);
    put32(&at, (uint32_t)lengths[i]);
    offset += lengths[i];
  }
  for (int i = 0; i < 2; ++i) {
    memcpy(at, streams[i], lengths[i]);
    at += lengths[i];
  }
  return (size_t)(at - out);
}

int main(int argc, char** argv) {
  const char* names[2] = {"docs\\readme.txt", "big.txt"};
  char big[20000];
  /* 19999 letters repeating every 23, which compress well enough to fit the 4096-byte stream
     buffer. */
  for (size_t i = 0; i < sizeof big - 1; ++i) big[i] = (char)('a' + i % 23);
  big[sizeof big - 1] = 0;
  const char* contents[2] = {"read me first", big};
  static unsigned char bytes[65536];
  const size_t size = make_package(bytes, names, contents);

  /* Starts as a failure, so the check below shows that a successful open sets it to KVPAK_OK. */
  kvpak_error error = KVPAK_IO_ERROR;
  kvpak_package* pak = kvpak_open_memory(bytes, size, &error);
  CHECK(pak != NULL && error == KVPAK_OK);
  CHECK(kvpak_count(pak) == 2);
  CHECK(kvpak_compressed(pak));
  /* The name was stored with a backslash and is listed with '/'. */
  CHECK(strcmp(kvpak_name(pak, 0), "docs/readme.txt") == 0);
  CHECK(kvpak_name(pak, 2) == NULL);
  CHECK(kvpak_stored_size(pak, 0) > 0);

  /* 99 is no entry's index, so finding 0 proves that the lookup wrote it. */
  size_t i = 99;
  CHECK(kvpak_find(pak, "DOCS/README.TXT", &i) == KVPAK_OK && i == 0);
  CHECK(kvpak_find(pak, "absent", &i) == KVPAK_NOT_FOUND);

  void* data = NULL;
  size_t length = 0;
  CHECK(kvpak_read(pak, "docs\\readme.txt", &data, &length) == KVPAK_OK);
  CHECK(length == strlen(contents[0]) && memcmp(data, contents[0], length) == 0);
  kvpak_free(data);
  CHECK(kvpak_read(pak, "absent", &data, &length) == KVPAK_NOT_FOUND);

  char small[100];
  /* A buffer that is too small is still filled with the entry's first bytes, and length gives the
     bytes written, not the size needed. */
  CHECK(kvpak_read_into(pak, 1, small, sizeof small, &length) == KVPAK_BUFFER_TOO_SMALL);
  CHECK(length == sizeof small && memcmp(small, big, sizeof small) == 0);
  static char whole[sizeof big];
  CHECK(kvpak_read_into(pak, 1, whole, sizeof whole, &length) == KVPAK_OK);
  CHECK(length == strlen(big) && memcmp(whole, big, length) == 0);

  kvpak_reader* reader = kvpak_open_entry(pak, 1, &error);
  CHECK(reader != NULL && error == KVPAK_OK);
  size_t total = 0, got = 0;
  char piece[777];
  /* The end of the entry is KVPAK_OK with got at 0. An error also ends the loop, and the total
     below then falls short. */
  while (kvpak_reader_read(reader, piece, sizeof piece, &got) == KVPAK_OK && got > 0) {
    CHECK(memcmp(piece, big + total, got) == 0);
    total += got;
  }
  CHECK(total == strlen(big));
  kvpak_reader_close(reader);
  kvpak_close(pak);

  /* From a file, when the test is given a folder to write one in. */
  if (argc > 1) {
    char path[4096];
    snprintf(path, sizeof path, "%s/c_api_test.dat", argv[1]);
    FILE* f = fopen(path, "wb");
    CHECK(f != NULL && fwrite(bytes, 1, size, f) == size);
    if (f) fclose(f);
    pak = kvpak_open(path, &error);
    CHECK(pak != NULL && error == KVPAK_OK && kvpak_count(pak) == 2);
    kvpak_close(pak);
    remove(path);
    /* This missing path is used again below as the folder that does not exist. */
    snprintf(path, sizeof path, "%s/no-such-package.dat", argv[1]);
    CHECK(kvpak_open(path, &error) == NULL && error == KVPAK_NOT_FOUND);

    /* Building: a folder of one file in each format, read back; a missing folder. */
    char folder[4096], file[4200], out[4200];
    snprintf(folder, sizeof folder, "%s/c_api_build", argv[1]);
    make_folder(folder);
    snprintf(file, sizeof file, "%s/Hello.txt", folder);
    f = fopen(file, "wb");
    CHECK(f != NULL && fwrite("hello from C", 1, 12, f) == 12);
    if (f) fclose(f);
    snprintf(out, sizeof out, "%s/c_api_build.dat", argv[1]);
    for (int format = KVPAK_PAK0; format <= KVPAK_PAK2; ++format) {
      CHECK(kvpak_build_folder(folder, out, (kvpak_format)format, 0) == KVPAK_OK);
      pak = kvpak_open(out, &error);
      CHECK(pak != NULL && kvpak_count(pak) == 1 && kvpak_compressed(pak) == (format == KVPAK_PAK2));
      /* Drops the pointer freed earlier, so a failed or skipped read cannot lead to freeing it
         twice. */
      data = NULL;
      CHECK(pak && kvpak_read(pak, "hello.TXT", &data, &length) == KVPAK_OK && length == 12 &&
            memcmp(data, "hello from C", 12) == 0);
      kvpak_free(data);
      kvpak_close(pak);
    }
    CHECK(kvpak_build_folder(path, out, KVPAK_PAK2, 1) == KVPAK_NOT_FOUND);
    CHECK(kvpak_build_folder(NULL, out, KVPAK_PAK2, 1) == KVPAK_INVALID_ARGUMENT);
    CHECK(kvpak_build_folder(folder, out, (kvpak_format)7, 1) == KVPAK_INVALID_ARGUMENT);
    /* The file goes before its folder, since only an empty folder can be removed. */
    remove(out);
    remove(file);
    remove_folder(folder);
  }

  /* Damage: a flipped byte in the second stream; not a package; a cut index. */
  bytes[size - 10] ^= 0x55;
  pak = kvpak_open_memory(bytes, size, &error);
  CHECK(pak != NULL);
  CHECK(kvpak_read_at(pak, 1, &data, &length) == KVPAK_ENTRY_DAMAGED);
  kvpak_close(pak);
  /* 48 counts the 47 characters and the terminating zero. */
  CHECK(kvpak_open_memory("not a package, only text of some length........", 48, &error) == NULL &&
        error == KVPAK_NOT_A_PACKAGE);
  /* 40 bytes hold the header, the count of two and just the first entry's hash, so the index is
     cut inside its first entry. */
  CHECK(kvpak_open_memory(bytes, 40, &error) == NULL && error == KVPAK_REFUSED);
  CHECK(strcmp(kvpak_error_text(KVPAK_NOT_FOUND), "not found") == 0);
  CHECK(strcmp(kvpak_error_text(KVPAK_OK), "no error") == 0);
  CHECK(kvpak_count(NULL) == 0);

  if (failures == 0) printf("c_api_test: all checks held\n");
  return failures == 0 ? 0 : 1;
}
