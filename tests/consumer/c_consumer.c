/* A C program on the C API, built against an installed kvpak by the install test (pkg-config's
 * kvpak_c and kvpak --static, and CMake's kvpak::kvpak_c) and, on Windows, against the zip's
 * import library.
 *
 *   c_consumer PACKAGE NAME   prints the number of entries, then the entry NAME's content
 *
 * Exit status 0 when the package opened and the entry was read, 1 otherwise. */
#include <kvpak/kvpak_c.h>

#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: c_consumer PACKAGE NAME\n");
    return 2;
  }
  kvpak_error error = KVPAK_OK;
  kvpak_package* package = kvpak_open(argv[1], &error);
  if (!package) {
    fprintf(stderr, "c_consumer: %s: %s\n", argv[1], kvpak_error_text(error));
    return 1;
  }
  void* data = NULL;
  size_t size = 0;
  error = kvpak_read(package, argv[2], &data, &size);
  if (error != KVPAK_OK) {
    fprintf(stderr, "c_consumer: %s: %s: %s\n", argv[1], argv[2], kvpak_error_text(error));
    kvpak_close(package);
    return 1;
  }
  printf("%lu entries\n", (unsigned long)kvpak_count(package));
  fwrite(data, 1, size, stdout);
  kvpak_free(data);
  kvpak_close(package);
  return 0;
}
