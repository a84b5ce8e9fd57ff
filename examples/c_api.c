/* c_api FOLDER OUTPUT
 *
 * The C API from C: packs FOLDER into OUTPUT, opens the package, lists it and prints its first
 * entry. Link with -lkvpak_c (pkg-config: kvpak_c), or kvpak::kvpak_c in CMake. */
#include <kvpak/kvpak_c.h>

#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: c_api FOLDER OUTPUT\n");
    return 2;
  }
  kvpak_error error = kvpak_build_folder(argv[1], argv[2], KVPAK_PAK2, 0);
  if (error != KVPAK_OK) {
    fprintf(stderr, "%s: %s\n", argv[1], kvpak_error_text(error));
    return 1;
  }
  kvpak_package* pak = kvpak_open(argv[2], &error);
  if (!pak) {
    fprintf(stderr, "%s: %s\n", argv[2], kvpak_error_text(error));
    return 1;
  }
  for (size_t i = 0; i < kvpak_count(pak); ++i) printf("%10u  %s\n", (unsigned)kvpak_stored_size(pak, i), kvpak_name(pak, i));
  if (kvpak_count(pak) > 0) {
    void* data;
    size_t size;
    error = kvpak_read_at(pak, 0, &data, &size);
    if (error == KVPAK_OK) {
      printf("%s (%zu bytes):\n", kvpak_name(pak, 0), size);
      fwrite(data, 1, size, stdout);
      printf("\n");
      kvpak_free(data);
    } else {
      fprintf(stderr, "%s: %s\n", kvpak_name(pak, 0), kvpak_error_text(error));
    }
  }
  kvpak_close(pak);
  return error == KVPAK_OK ? 0 : 1;
}
