#pragma once

#include <cstdint>

#include "package/format_magic.h"
#include "package/kv_file_package.h"
#include "platform/win32.h"
#include "stg/archive.h"

namespace kvpak::detail {
struct file_list;
}
using kvpak::detail::file_list;

// The entry to one package format: builds packages of it and opens them.
class pak_factory {
 public:
  virtual format_magic magic() = 0;
  // Opens a package from `handle`, positioned just after the magic. The handle belongs to the
  // package from here on: null means the package was refused and the handle has been closed.
  virtual IKvFilePackage* open(HANDLE handle) = 0;
  // Writes a package of the files of `list` from its cursor on to `archive`, whose file
  // position is `start`. False when it could not be completed (the output is then partial).
  virtual bool build(file_list& list, tzn::stg::archive& archive, std::uint32_t start) = 0;

 protected:
  ~pak_factory() = default;  // factories live for the whole run
};

// The factory whose magic equals `magic` in all 32 bytes, or null.
pak_factory* find_factory(const format_magic& magic);
