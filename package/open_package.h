#pragma once

#include <memory>

#include "package/kv_file_package.h"

namespace kvpak {

// Releases a package when its owner goes.
struct package_release {
  void operator()(IKvFilePackage* package) const noexcept { package->release(); }
};
using package_ptr = std::unique_ptr<IKvFilePackage, package_release>;

enum class open_status {
  opened,
  cannot_open,    // the file could not be opened for reading
  not_a_package,  // it does not begin with the magic of a known format
  refused,        // its index is damaged or does not fit the file
};

// What a status means, in words for people.
const char* describe(open_status status);

// Opens the package file at `path` in the library's calling order: open the file, read its
// magic, find the format's factory, open the package. Null on failure, with the reason in
// `status` when one is given.
package_ptr open_package(const char16_t* path, open_status* status = nullptr);

}  // namespace kvpak
