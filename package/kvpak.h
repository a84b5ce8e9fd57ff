// The package library. Include this header to build and read packages.
//
// Reading, the calling order:
//   1. open the package file for reading (platform::CreateFileW);
//   2. read its 32-byte format_magic, which leaves the file just after it;
//   3. find_factory(magic): null means the file is not a package of a known format;
//   4. factory->open(handle): null means the package is damaged; the handle is closed either way;
//   5. read(), list(), compressed() as often as needed;
//   6. release().
// kvpak::open_package() does steps 1 to 4 for a path and returns an owner that releases.
//
// Building: list a folder into a file_list, open the output as a tzn::stg::bin_file with
// tzn::stg::open_create, and call factory->build(list, archive_writer, 0), or kvpak::detail::build() for
// the same bytes made on every core.
#pragma once

#include "package/format_magic.h"
#include "package/kv_file_package.h"
#include "package/open_package.h"
#include "package/pak_factory.h"
#include "package/parallel_build.h"
#include "platform/win32.h"
#include "stg/archive_writer.h"
#include "stg/bin_file.h"
#include "package/file_list.h"
#include "ult/dst_buf.h"
#include "ult/variable_length_array_dst.h"
