/*
 * Picks the package factory by the magic at the start of the file and hands it the open file,
 * turning each way of failing into its own status.
 */
#include "package/open_package.h"

#include "package/format_magic.h"
#include "package/pak_factory.h"
#include "stg/bin_file.h"

namespace kvpak {

// The phrases read on from a file's name, as in "NAME cannot be opened for reading".
const char* describe(open_status status) {
  switch (status) {
    case open_status::opened: return "opened";
    case open_status::cannot_open: return "cannot be opened for reading";
    case open_status::not_a_package: return "is not a package (unknown format magic)";
    case open_status::refused: return "is a damaged package (its index does not fit the file)";
  }
  return "unknown";
}

package_ptr open_package(const char16_t* path, open_status* status) {
  open_status ignored;
  // Gives every return path a status to assign, even when the caller passed none.
  open_status& result = status ? *status : ignored;
  tzn::stg::bin_file file(path, tzn::stg::open_read);
  if (!file) {
    result = open_status::cannot_open;
    return nullptr;
  }
  format_magic magic;
  DWORD got = 0;
  platform::ReadFile(file.handle(), magic.bytes.data(), sizeof(magic.bytes), &got, nullptr);
  // A file shorter than the magic counts as not_a_package without a lookup.
  pak_factory* factory = got == sizeof(magic.bytes) ? find_factory(magic) : nullptr;
  if (!factory) {
    result = open_status::not_a_package;
    return nullptr;
  }
  package_ptr package(factory->open(file.release()));
  result = package ? open_status::opened : open_status::refused;
  return package;
}

}  // namespace kvpak
