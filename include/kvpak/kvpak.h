/// @file
/// The kvpak library: read packages of the formats pak0, pak1 and pak2.
///
/// package.h opens a package (from a file, memory or a source of your own) and reads its
/// entries whole or streamed (entry_reader.h); error.h lists what can fail; file_system.h lays
/// packages and folders into one tree; package_set.h reads a split set as one; changes.h finds
/// what a patch package needs. Making packages is build.h, checking them inspect.h. Every
/// declaration lies in namespace kvpak; nothing but the standard library is included.
#ifndef KVPAK_KVPAK_H
#define KVPAK_KVPAK_H

#include <kvpak/changes.h>
#include <kvpak/entry.h>
#include <kvpak/entry_reader.h>
#include <kvpak/error.h>
#include <kvpak/file_system.h>
#include <kvpak/package.h>
#include <kvpak/package_set.h>
#include <kvpak/source.h>
#include <kvpak/version.h>

#endif  // KVPAK_KVPAK_H
