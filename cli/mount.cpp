// kvpak mount PACKAGE... MOUNTPOINT [-f] [--nonempty] [--cache SIZE] [-q | -v]
//
// Opens the packages (a set written by `pack --split` through its first package) and folders
// into one kvpak::file_system, later ones over earlier ones, and serves it read-only at
// MOUNTPOINT until it is unmounted.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>

#include "cli/commands.h"
#include "cli/mount.h"
#include "cli/options.h"
#include "cli/os.h"
#include "cli/report.h"
#include "cli/text.h"
#include "cli/units.h"

namespace cli {
namespace {

struct mount_command {
  std::vector<std::string> items;  // PACKAGE... MOUNTPOINT
  std::string cache = "256M";
  mount_options options;
};

std::filesystem::path path_from_arg(const std::string& arg) {
#ifdef _WIN32
  return std::filesystem::path(u16_from_arg(arg));
#else
  return std::filesystem::path(arg);
#endif
}

int run_mount(mount_command& c) {
  if (const char* why = mount_unavailable()) {
    error("mount", why);
    return exit_failed;
  }
  if (c.items.size() < 2) {
    error("mount", "name at least one package or folder, and the mount point last");
    return exit_usage;
  }
  c.options.cache = *parse_size(c.cache);
  c.options.mountpoint = c.items.back();
  c.items.pop_back();

  kvpak::file_system fs;
  for (const auto& item : c.items) {
    try {
      const std::filesystem::path path = path_from_arg(item);
      std::string what = "a folder";
      if (os::kind_of(u16_from_arg(item)) == os::kind::folder) {
        fs.mount(path);
      } else {
        fs.mount_set(path);
        unsigned parts = 1;
        std::error_code ec;
        while (std::filesystem::exists(kvpak::set_part_path(path, parts), ec)) ++parts;
        what = parts == 1 ? "a package" : "a set of " + std::to_string(parts) + " packages";
      }
      if (c.options.level == verbosity::verbose) std::printf("%s: %s\n", display_arg(item).c_str(), what.c_str());
    } catch (const kvpak::error& e) {
      error(display_arg(item), e.code().message());
      return exit_failed;
    }
  }
  return serve_mount(fs, c.options);
}

}  // namespace

void add_mount_command(CLI::App& app, int& status) {
  auto c = std::make_shared<mount_command>();
  CLI::App* cmd = app.add_subcommand("mount", "Show packages and folders as one read-only folder (FUSE)");
  cmd->add_option("ITEMS", c->items, "Packages and folders, later ones over earlier ones, then the mount point")
      ->required();
  cmd->add_flag("-f,--foreground", c->options.foreground, "Stay in the foreground until unmounted (Ctrl-C unmounts)");
  cmd->add_flag("--nonempty", c->options.nonempty, "Mount over a folder that holds files (they are hidden meanwhile)");
  cmd->add_option("--cache", c->cache, "Memory for restored compressed entries (default 256M)")
      ->check([](const std::string& v) { return parse_size(v) ? std::string() : "a size such as 64M or 1G"; });
  cmd->add_flag("--debug", c->options.debug, "Show every request FUSE passes on (implies -f)");
  add_verbosity(*cmd, c->options.level, "Nothing but errors, also in the foreground",
                "A line for every package and folder mounted, and one when the mount is up");
  cmd->footer(
      "The later of two packages holding a name wins. A package written by 'kvpak pack --split'\n"
      "opens with its other parts (NAME.001.dat, ...). Unmount with 'fusermount3 -u MOUNTPOINT',\n"
      "or Ctrl-C when in the foreground. A damaged entry reads as an I/O error.\n\n"
      "Examples:\n"
      "  kvpak mount base.dat patch.dat /mnt/game\n"
      "  kvpak mount base.dat mods/ /mnt/game -f");
  cmd->callback([c, &status] { status = run_mount(*c); });
}

}  // namespace cli
