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

// Says which entries of a package the mount cannot show, each once: names that have no place
// in the tree, and names a folder of the system cannot hold. (Shown, they would cut a listing
// short or stand for another name.)
void report_hidden_names(const std::string& item, const std::vector<kvpak::package>& parts) {
  for (const kvpak::package& part : parts) {
    const kvpak::entry_list& entries = part.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const kvpak::entry e = entries.copy(i);
      const auto place = kvpak::file_system::place_of(e.name);
      std::string why;
      if (!place) {
        why = "has no place in the folder tree (an empty, '.' or '..' component); it is not shown";
      } else {
        for (const std::string_view component : *place)
          if (!can_show(component)) why = "is a name this system's folders cannot hold (a NUL character, or more than 255 bytes); it is not shown";
      }
      if (!why.empty()) warning(display_arg(item) + ": entry '" + display(e.exact_name) + "'", why);
    }
  }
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
        std::vector<kvpak::package> parts = kvpak::open_set(path);
        what = parts.size() == 1 ? "a package" : "a set of " + std::to_string(parts.size()) + " packages";
        if (c.options.level == verbosity::verbose) report_hidden_names(item, parts);
        fs.mount_set(std::move(parts), {}, item);
      }
      if (c.options.level == verbosity::verbose) std::printf("%s: %s\n", display_arg(item).c_str(), what.c_str());
    } catch (const kvpak::error& e) {
      if (e.code() == kvpak::make_error_code(kvpak::errc::refused))
        error("", kvpak::words_of(e));  // names the package or part and what is wrong with it
      else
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
