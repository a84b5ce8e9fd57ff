// kvpak mount where no user-space file system interface was found when kvpak was built.
#include "cli/mount.h"
#include "cli/report.h"

namespace cli {

const char* mount_unavailable() {
#ifdef _WIN32
  return "kvpak mount is not available on Windows; use 'kvpak extract' to read a package's files";
#else
  return "kvpak mount is not available: this kvpak was built without FUSE 3 (libfuse3-dev)";
#endif
}

int serve_mount(const kvpak::file_system&, const mount_options&) { return exit_failed; }

}  // namespace cli
