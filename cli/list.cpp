// kvpak list PACKAGE [PATTERN...] [--long] [--json] [-q|-v]
//
// Names and stored sizes in index order, then totals. --long (or -v) adds each entry's offset
// and, for pak2, the restored size and the ratio, which means restoring every entry; -q gives
// the names alone.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>

#include "cli/commands.h"
#include "cli/json.h"
#include "cli/options.h"
#include "cli/package_file.h"
#include "cli/pattern_args.h"
#include "cli/report.h"
#include "cli/text.h"
#include "cli/units.h"

namespace cli {
namespace {

struct list_options {
  std::string package;
  bool long_form = false;
  bool json = false;
  std::vector<std::string> patterns;
  verbosity level = verbosity::normal;
};

// Takes the options by value because -v switches on long_form in this copy. Entries are chosen
// first, then sized if need be, and written in one of three forms: JSON, bare names or a table.
int run_list(list_options o) {
  if (o.level == verbosity::verbose) o.long_form = true;
  auto file = open_package_file(o.package);
  if (!file) return exit_failed;
  const kvpak::package_index& index = file->index;
  const bool compressed = kvpak::stores_streams(index.format());
  const auto& entries = file->entries();
  // Restoring is costly, so it is done just when the output has a column for it; without
  // compression the stored size already is the restored one.
  const bool restores = o.long_form && compressed;

  int status = exit_ok;
  const std::vector<bool> shown = entries_matching(entries, o.patterns, file->shown, status);
  // A usage error ends the command before any output. Any other status set by the matching is kept
  // and returned after the listing.
  if (status == exit_usage) return status;
  // Holds entry numbers in ascending order, which keeps the output in index order.
  std::vector<std::size_t> listed;
  for (std::size_t i = 0; i < shown.size(); ++i)
    if (shown[i]) listed.push_back(i);
  const std::size_t n = listed.size();

  // Indexed by entry number, unlike `sizes` below, which runs parallel to `listed`. With `listed`
  // {2, 5}, sizes[1] goes to restored[5]. It is empty when nothing is restored, so it may be read
  // only where both long_form and compressed hold.
  std::vector<std::optional<std::uint64_t>> restored(restores ? entries.size() : 0);
  std::uint64_t stored_total = 0, restored_total = 0;
  for (const std::size_t i : listed) stored_total += entries.stored_size(i);
  if (restores) {
    const std::vector<std::optional<std::uint64_t>> sizes = restored_sizes(*file, listed);
    for (std::size_t k = 0; k < n; ++k) {
      // The assignment is meant: the condition tests whether the optional just stored holds a
      // size. A failed entry stays empty, is left out of the total and fails the command, while
      // the listing goes on.
      if ((restored[listed[k]] = sizes[k])) {
        restored_total += *sizes[k];
      } else {
        status = exit_failed;
      }
    }
  }

  if (o.json) {
    json::value out = json::document();
    json::put_name(out, "package", u16_from_arg(o.package));
    out["format"] = kvpak::format_name(index.format());
    // This reference is good until the next member is added to `out`, which may move the members,
    // so "total" is set after the loop.
    auto& list = out["entries"] = json::value::array();
    for (const std::size_t i : listed) {
      json::value entry;
      json::put_name(entry, "name", entries.exact_name(i));
      entry["stored_size"] = entries.stored_size(i);
      // The long form has restored_size for every listed entry, whatever the format; null says
      // that the entry could not be restored, which a script can tell from a size of 0.
      if (o.long_form) {
        entry["offset"] = entries.offset(i);
        if (!compressed)
          entry["restored_size"] = entries.stored_size(i);
        else if (restored[i])
          entry["restored_size"] = *restored[i];
        else
          entry["restored_size"] = nullptr;
      }
      list.push_back(std::move(entry));
    }
    out["total"] = {{"entries", n}, {"stored_size", stored_total}};
    // restored_total is summed for compressed packages alone and is 0 otherwise, so the stored
    // total stands in for it.
    if (o.long_form) out["total"]["restored_size"] = compressed ? restored_total : stored_total;
    json::print(out);
    return status;
  }
  // Comes after the JSON branch, so --json wins over -q. With --long on a compressed package the
  // entries have been restored by now, and a failure among them still shows in the exit status.
  if (o.level == verbosity::quiet) {
    for (const std::size_t i : listed) std::printf("%s\n", display(entries.exact_name(i)).c_str());
    return status;
  }

  // The column widths here must match those of the rows printed below, or the headings drift from
  // their columns.
  if (o.long_form) {
    if (compressed)
      std::printf("%14s %14s %14s %7s  %s\n", "offset", "stored", "restored", "stored%", "name");
    else
      std::printf("%14s %14s  %s\n", "offset", "stored", "name");
  }
  for (const std::size_t i : listed) {
    const std::uint32_t offset = entries.offset(i), stored_size = entries.stored_size(i);
    const std::string name = display(entries.exact_name(i));
    if (!o.long_form) {
      std::printf("%14s  %s\n", grouped(stored_size).c_str(), name.c_str());
    } else if (compressed) {
      // The strings behind these c_str() pointers are temporaries that last until the end of the
      // full expression, so they must be made inside the call.
      std::printf("%14s %14s %14s %7s  %s\n", grouped(offset).c_str(), grouped(stored_size).c_str(),
                  restored[i] ? grouped(*restored[i]).c_str() : "-",
                  restored[i] ? percent(stored_size, *restored[i]).c_str() : "-", name.c_str());
    } else {
      std::printf("%14s %14s  %s\n", grouped(offset).c_str(), grouped(stored_size).c_str(), name.c_str());
    }
  }
  // Counts the listed entries, not the whole package, so with patterns the totals cover the
  // matches alone.
  std::string total = grouped(n) + (n == 1 ? " entry, " : " entries, ") + grouped(stored_total) + " bytes stored";
  if (restores)
    total += ", " + grouped(restored_total) + " bytes restored (stored in " + percent(stored_total, restored_total) + ")";
  std::printf("%s\n", total.c_str());
  return status;
}

}  // namespace

// CLI11 writes the arguments into the shared options while parsing and then runs the callback,
// whose copy of the pointer keeps them alive. run_list() receives its own copy.
void add_list_command(CLI::App& app, int& status) {
  auto o = std::make_shared<list_options>();
  CLI::App* cmd = app.add_subcommand("list", "List a package's entries in index order, with totals");
  cmd->add_option("PACKAGE", o->package, "The package to list")->required();
  cmd->add_option("PATTERN", o->patterns,
                  "Only the entries these names or patterns match ('*', '?', '**', '[a-z]'), and those below "
                  "folders they match");
  cmd->add_flag("-l,--long", o->long_form, "Add offsets and, for pak2, restored sizes and ratios");
  cmd->add_flag("--json", o->json, "Write JSON for scripts instead of a table (README: JSON output)");
  add_verbosity(*cmd, o->level, "Names only, one a line, without sizes or totals", "The same as --long");
  cmd->footer(
      "Sizes are stored sizes: for pak2 the compressed bytes in the package.\n\n"
      "Examples:\n"
      "  kvpak list photos.dat\n"
      "  kvpak list photos.dat '**/*.jpg' 2023\n"
      "  kvpak list photos.dat --long --json > entries.json\n"
      "  kvpak list - < photos.dat             the package from standard input");
  cmd->callback([o, &status] { status = run_list(*o); });
}

}  // namespace cli
