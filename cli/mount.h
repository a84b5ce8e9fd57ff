// kvpak mount: packages and folders as one read-only folder of the operating system.
//
// The command (mount.cpp) opens what it is given into a kvpak::file_system; serving it is up to
// the system's user-space file system interface: FUSE 3 on POSIX (mount_fuse.cpp). Builds
// without it, and Windows, say that the command is not available (mount_unavailable.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <kvpak/file_system.h>

#include "cli/options.h"

namespace cli {

struct mount_options {
  std::string mountpoint;
  bool foreground = false;
  bool nonempty = false;            // mount over a folder that holds something
  std::uint64_t cache = 256u << 20; // bytes of restored compressed entries kept
  bool debug = false;
  // Quiet: nothing but errors. Normal: a line once mounted in the foreground. Verbose: that
  // line also when going to the background.
  verbosity level = verbosity::normal;
};

// Serves `fs` at the mount point until it is unmounted; the command's exit status.
int serve_mount(const kvpak::file_system& fs, const mount_options& o);

// Whether a folder of the system can hold `name` as the name of one of its files: not with a
// NUL byte, which ends the name there, nor with more than 255 bytes. Names that cannot be shown
// are left out of listings (and reported with -v), so that they never hide the others.
inline bool can_show(std::string_view name) { return name.size() <= 255 && name.find('\0') == std::string_view::npos; }

// Why the command cannot run here, or nothing when it can.
const char* mount_unavailable();

}  // namespace cli
