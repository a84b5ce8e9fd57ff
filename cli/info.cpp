// kvpak info PACKAGE [--json] [-q|-v]
//
// What a package holds at a glance: format, entry count, index and data sizes, the total
// restored size and ratio, the largest entries, and where the bytes go, by top folder and by
// extension, as small bar charts.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>

#include "cli/columns.h"
#include "cli/commands.h"
#include "cli/json.h"
#include "cli/name_rules.h"
#include "cli/options.h"
#include "cli/package_file.h"
#include "cli/report.h"
#include "cli/text.h"
#include "cli/units.h"

namespace cli {
namespace {

// The row limit counts "(others)" as a row, and the list of largest entries derives its own limit
// from it: 8 - 3 = 5.
constexpr std::size_t shown_rows = 8;
constexpr std::size_t bar_width = 24;

// One row of a chart. The label keeps the spelling of the first entry counted, while the map key
// that leads to the group is case-folded.
struct group {
  std::u16string label;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

// The folder keeps a trailing '\\', so "a\\b\\c" gives "a\\"; a name of a single component belongs
// to no folder and gives "(top level)".
std::u16string top_folder(std::u16string_view name) {
  const auto parts = components(name);
  return parts.size() > 1 ? std::u16string(parts[0]) + u'\\' : u"(top level)";
}

// Takes the text from the last dot of the last component, folded: "x\\a.tar.GZ" gives ".gz". A
// leading dot (".profile") or a trailing one ("name.") does not count as an extension.
std::u16string extension(std::u16string_view name) {
  const std::u16string_view leaf = components(name).back();
  const auto dot = leaf.rfind(u'.');
  if (dot == std::u16string_view::npos || dot == 0 || dot + 1 == leaf.size()) return u"(none)";
  return kvpak::folded_name(leaf.substr(dot));
}

// Groups that hold the most bytes first; beyond `most` rows, the rest summed up in one.
std::vector<group> biggest(std::map<std::u16string, group> groups, std::size_t most) {
  std::vector<group> rows;
  for (auto& [key, g] : groups) rows.push_back(g);
  // The map hands its groups over in key order and the sort is stable, so groups of equal size
  // stay in the order of their folded names.
  std::stable_sort(rows.begin(), rows.end(), [](const group& a, const group& b) { return a.bytes > b.bytes; });
  if (rows.size() > most) {
    // The sum takes up the last row allowed. With 10 groups and `most` 8, rows 0 to 6 stay and
    // rows 7 to 9 are added up, which makes 8 rows again. `most` must be at least 1, or `most - 1`
    // wraps around.
    group rest{u"(others)", 0, 0};
    for (std::size_t i = most - 1; i < rows.size(); ++i) rest.bytes += rows[i].bytes, rest.files += rows[i].files;
    rows.resize(most - 1);
    rows.push_back(rest);
  }
  return rows;
}

void chart(const char* title, const std::vector<group>& rows) {
  std::printf("\n%s\n", title);
  // Starts at 1, not 0, so that the division below stays defined when no group holds a byte.
  std::uint64_t most = 1;
  std::size_t label_width = 0;
  for (const group& g : rows) {
    most = std::max(most, g.bytes);
    label_width = std::max(label_width, display_width(display(g.label)));
  }
  // One very long label would push the bars far to the right, so labels beyond 28 columns are cut.
  label_width = std::min<std::size_t>(label_width, 28);
  for (const group& g : rows) {
    // Bars are scaled to the largest group and rounded down: half its bytes give 12 of 24 marks. A
    // result of 0 is raised to one mark below if the group holds any bytes, so a tiny group still
    // differs from an empty one.
    const auto full = static_cast<std::size_t>(static_cast<double>(g.bytes) / static_cast<double>(most) * bar_width);
    const std::string label = pad_to_width(cut_to_width(display(g.label), label_width), label_width);
    std::printf("  %s %-*s %10s  %s %s\n", label.c_str(), static_cast<int>(bar_width),
                std::string(g.bytes > 0 ? std::max<std::size_t>(full, 1) : 0, '#').c_str(),
                human_size(g.bytes).c_str(), grouped(g.files).c_str(), g.files == 1 ? "file" : "files");
  }
}

// `key` names the member that holds the label, as the two charts call it differently. Labels come
// from entry names and may not be valid Unicode, hence put_name().
json::value chart_json(const std::vector<group>& rows, const char* key) {
  json::value out = json::value::array();
  for (const group& g : rows) {
    json::value row;
    json::put_name(row, key, g.label);
    row["restored_size"] = g.bytes;
    row["files"] = g.files;
    out.push_back(std::move(row));
  }
  return out;
}

struct info_options {
  std::string package;
  bool json = false;
  verbosity level = verbosity::normal;
};

// Gathers sizes per entry first, then the groups, and last prints them as JSON or text. An entry
// that cannot be restored does not stop the report, but makes the exit status exit_failed.
int run_info(const info_options& o) {
  auto file = open_package_file(o.package);
  if (!file) return exit_failed;
  const kvpak::package_index& index = file->index;
  const bool compressed = kvpak::stores_streams(index.format());
  const auto& entries = file->entries();
  const std::size_t n = entries.size();
  const std::size_t rows = o.level == verbosity::verbose ? SIZE_MAX : shown_rows;

  int status = exit_ok;
  std::vector<std::uint64_t> restored(n, 0);
  // data_end begins at the start of the data area, so in a package without stored bytes all that
  // follows the index counts as trailing.
  std::uint64_t stored_total = 0, restored_total = 0, data_end = index.data_offset();
  std::size_t unreadable = 0;
  // Filled for compressed packages alone; elsewhere it stays empty and must not be indexed. As all
  // entries are asked for in order, position i in the answer is entry i.
  std::vector<std::optional<std::uint64_t>> sizes;
  if (compressed) {
    std::vector<std::size_t> all(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = i;
    sizes = restored_sizes(*file, all);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t stored_size = entries.stored_size(i);
    stored_total += stored_size;
    // Widened to 64 bits because the sum can pass the 32-bit limit: 4,000,000,000 + 500,000,000
    // would wrap to 205,032,704. Entries without bytes are skipped, so that their offset cannot
    // move the end.
    if (stored_size > 0) data_end = std::max<std::uint64_t>(data_end, std::uint64_t{entries.offset(i)} + stored_size);
    if (!compressed) {
      restored[i] = stored_size;
    } else if (sizes[i]) {
      restored[i] = *sizes[i];
    } else {
      // The entry's restored size stays 0, so it adds nothing to the total or to the bytes of its
      // groups, though it still counts as a file there.
      ++unreadable;
      status = exit_failed;
    }
    restored_total += restored[i];
  }

  // Sorts entry numbers rather than entries, as names and stored sizes are looked up by number
  // later. Entries of equal size keep their index order.
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return restored[a] > restored[b]; });
  order.resize(std::min(n, o.level == verbosity::verbose ? 20 : shown_rows - 3));
  std::map<std::u16string, group> folders, extensions;
  for (std::size_t i = 0; i < n; ++i) {
    // Counts the entry once in each map, so that the bytes of either chart add up to
    // restored_total.
    for (auto [map, key] : {std::pair{&folders, top_folder(entries.exact_name(i))},
                            std::pair{&extensions, extension(entries.exact_name(i))}}) {
      group& g = (*map)[kvpak::folded_name(key)];
      // An empty label marks a group just created by the line above; neither function returns an
      // empty key, so the first spelling is set once and kept.
      if (g.label.empty()) g.label = key;
      g.bytes += restored[i];
      ++g.files;
    }
  }
  const std::vector<group> by_folder = biggest(std::move(folders), rows);
  const std::vector<group> by_extension = biggest(std::move(extensions), rows);

  if (o.json) {
    json::value out = json::document();
    json::put_name(out, "package", u16_from_arg(o.package));
    out["format"] = kvpak::format_name(index.format());
    out["entries"] = n;
    out["index_size"] = index.data_offset() - kvpak::magic_size;
    out["stored_size"] = stored_total;
    out["file_size"] = index.size();
    // The sizes are unsigned: where entries claim bytes past the end of the file, a plain
    // subtraction would wrap to a huge number.
    out["bytes_after_last_entry"] = index.size() > data_end ? index.size() - data_end : 0;
    out["restored_size"] = restored_total;
    out["unreadable_entries"] = unreadable;
    // The reference holds only until another member is added to `out`: ordered_json keeps its
    // members in a vector, which may move them as it grows. The rows must therefore be complete
    // before "by_top_folder" is set.
    auto& largest = out["largest"] = json::value::array();
    for (const std::size_t i : order) {
      json::value row;
      json::put_name(row, "name", entries.exact_name(i));
      row["restored_size"] = restored[i];
      row["stored_size"] = entries.stored_size(i);
      largest.push_back(std::move(row));
    }
    out["by_top_folder"] = chart_json(by_folder, "folder");
    out["by_extension"] = chart_json(by_extension, "extension");
    json::print(out);
    return status;
  }

  std::printf("package   %s\n", file->shown.c_str());
  std::printf("format    %s (%s)\n", kvpak::format_name(index.format()),
              index.format() == kvpak::format::pak0   ? "files stored as they are"
              : index.format() == kvpak::format::pak1 ? "files stored as they are, names hashed"
                                                 : "each file one zlib stream, names hashed");
  std::printf("entries   %s\n", grouped(n).c_str());
  std::printf("index     %s (bytes %s to %s)\n", human_size(index.data_offset() - kvpak::magic_size).c_str(),
              grouped(kvpak::magic_size).c_str(), grouped(index.data_offset()).c_str());
  std::printf("data      %s\n", human_size(stored_total).c_str());
  std::printf("file      %s", human_size(index.size()).c_str());
  if (index.size() > data_end) std::printf(" (%s bytes after the last entry)", grouped(index.size() - data_end).c_str());
  std::printf("\nrestored  %s", human_size(restored_total).c_str());
  if (compressed) std::printf(", stored in %s of that", percent(stored_total, restored_total).c_str());
  if (unreadable) std::printf(" (%s entries could not be read)", grouped(unreadable).c_str());
  std::printf("\n");
  // An empty package has nothing to rank or draw, so it ends here as with -q.
  if (n == 0 || o.level == verbosity::quiet) return status;

  std::printf("\nlargest entries\n");
  for (const std::size_t i : order) {
    std::printf("  %10s  %s", human_size(restored[i]).c_str(), display(entries.exact_name(i)).c_str());
    if (compressed) std::printf("  (stored %s)", human_size(entries.stored_size(i)).c_str());
    std::printf("\n");
  }
  chart("by top folder", by_folder);
  chart("by extension", by_extension);
  return status;
}

}  // namespace

// The options live in a shared_ptr that the callback copies, since parsing fills them in after
// this function has returned. `status` is held by reference and must outlive the parse.
void add_info_command(CLI::App& app, int& status) {
  auto o = std::make_shared<info_options>();
  CLI::App* cmd = app.add_subcommand("info", "Summarise a package: format, sizes, largest entries, breakdowns");
  cmd->add_option("PACKAGE", o->package, "The package to describe ('-': standard input)")->required();
  cmd->add_flag("--json", o->json, "Write JSON for scripts instead of text (README: JSON output)");
  add_verbosity(*cmd, o->level, "The summary only, without the largest entries and the charts",
                "Every group in the charts and up to 20 largest entries");
  cmd->footer(
      "Sizes in the breakdowns are restored sizes: what the files take once extracted.\n\n"
      "Examples:\n"
      "  kvpak info photos.dat\n"
      "  kvpak info photos.dat --json | jq .restored_size");
  cmd->callback([o, &status] { status = run_info(*o); });
}

}  // namespace cli
