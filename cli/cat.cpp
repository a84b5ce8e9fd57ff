// kvpak cat PACKAGE NAME... [-q|-v]
//
// Writes the named entries' contents to stdout, one after another, byte for byte. A name with
// wildcards (pattern.h) stands for every entry it matches, and a folder's name for every entry
// below it, in index order. With -v, a line on stderr for each entry written; -q changes
// nothing, as cat says nothing else anyway.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/package_file.h"
#include "cli/pattern_args.h"
#include "cli/report.h"
#include "cli/terminal.h"
#include "cli/text.h"
#include "cli/units.h"

namespace cli {
namespace {

struct cat_options {
  std::string package;
  std::vector<std::string> names;
  verbosity level = verbosity::normal;
};

// The entry a reader asking for `name` gets: the library's lookup, and where that finds
// nothing, the latest entry the name matches, to say why it cannot be read.
std::optional<std::size_t> entry_named(const package_file& file, const std::u16string& name) {
  if (const kvpak::entry* e = file.index.find(std::u16string_view(name))) return e->index;
  const std::vector<std::size_t> matched = file.index.named(name);
  if (matched.empty()) return std::nullopt;
  return matched.back();
}

int run_cat(const cat_options& o) {
  auto file = open_package_file(o.package);
  if (!file) return exit_failed;
  int status = exit_ok;
  // Sends entry `i` to standard output, restored a piece at a time so that an entry of any size
  // takes little memory. False when standard output cannot be written, which ends the command.
  std::size_t sent = 0;
  auto send = [&](std::size_t i) {
    // Many entries are restored fastest whole, once their sizes are learnt on every core.
    if (++sent == 2) file->learn_sizes();
    bool written = true;
    std::uint64_t total = 0;
    const auto failure = stream_entry(*file, i, [&](const unsigned char* data, std::size_t n) {
      written = std::fwrite(data, 1, n, stdout) == n;
      total += n;
      return written;
    });
    if (!written) {
      error("standard output", "cannot be written");
      return false;
    }
    const std::string name = display(file->entries().exact_name(i));
    if (failure) {
      error(file->shown + ": entry '" + name + "'", *failure);
      status = exit_failed;
    } else if (o.level == verbosity::verbose) {
      terminal::message(name + ": " + grouped(total) + (total == 1 ? " byte\n" : " bytes\n"));
    }
    return true;
  };
  for (const std::string& arg : o.names) {
    const auto pattern = pattern_from_arg(arg);
    if (!pattern) return exit_usage;
    if (!pattern->has_wildcards()) {
      if (const auto i = entry_named(*file, u16_from_arg(arg))) {
        if (!send(*i)) return exit_failed;
        continue;
      }
    }
    // A pattern, or a name that no entry has: every entry it matches (below it, for a folder),
    // in index order; entries_matching reports one that matches none.
    const std::vector<bool> matched = entries_matching(file->entries(), {arg}, file->shown, status);
    for (std::size_t i = 0; i < matched.size(); ++i)
      if (matched[i] && !send(i)) return exit_failed;
  }
  return status;
}

}  // namespace

void add_cat_command(CLI::App& app, int& status) {
  auto o = std::make_shared<cat_options>();
  CLI::App* cmd = app.add_subcommand("cat", "Write entries' contents to stdout, byte for byte");
  cmd->add_option("PACKAGE", o->package, "The package to read ('-': standard input)")->required();
  cmd->add_option("NAME", o->names,
                  "Entry names, folders (every entry below one), or patterns ('*', '?', '**', '[a-z]') for "
                  "every entry they match; '/' may stand for '\\', and ASCII case does not matter")
      ->required();
  add_verbosity(*cmd, o->level, "Nothing but the contents and errors (as without it)",
                "A line on stderr for each entry written");
  cmd->footer(
      "Examples:\n"
      "  kvpak cat photos.dat notes/todo.txt\n"
      "  kvpak cat photos.dat 'notes/*.txt'\n"
      "  kvpak cat photos.dat notes             every entry below the folder notes\n"
      "  kvpak cat photos.dat 'raw\\img 001.cr2' > img001.cr2");
  cmd->callback([o, &status] { status = run_cat(*o); });
}

}  // namespace cli
