// kvpak diff A B [--json] [-q | -v]
//
// Compares two packages by what readers get from them: the entries only in A, only in B, and
// those in both whose restored contents differ, with their restored sizes. Names compare as
// readers look them up ('/' for '\', ASCII case ignored; of equal names the last in the index
// is the one read), so packages of any formats compare. It also says how large a patch from A
// to B would be: B's entries that A lacks or holds with other content, stored as in B. Exit
// status 0 when they hold the same, 1 when they differ, 2 when either cannot be read.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "cli/commands.h"
#include "cli/json.h"
#include "cli/options.h"
#include "cli/package_file.h"
#include "cli/report.h"
#include "cli/text.h"
#include "cli/units.h"
#include <kvpak/changes.h>

namespace cli {
namespace {

constexpr int exit_different = 1;
constexpr int exit_trouble = 2;

struct diff_options {
  std::string a, b;
  bool json = false;
  verbosity level = verbosity::normal;
};

// The entries readers get by name in a package, one per name, in the order the names first
// appear in the index (the library's lookup decides which entry a name gets).
std::vector<std::size_t> readable_entries(const package_file& file) {
  std::vector<std::size_t> out;
  std::vector<bool> taken(file.entries().size());
  for (std::size_t i = 0; i < file.entries().size(); ++i) {
    const auto got = file.index.lookup(i).instead;
    if (got && !taken[*got]) {
      taken[*got] = true;
      out.push_back(*got);
    }
  }
  return out;
}

struct difference {
  enum class kind { only_in_a, only_in_b, changed, same } what;  // `same` only told with -v
  std::u16string name;
  std::uint64_t size_a = 0, size_b = 0;
};

int run_diff(const diff_options& o) {
  auto a = open_package_file(o.a);
  if (!a) return exit_trouble;
  auto b = open_package_file(o.b);
  if (!b) return exit_trouble;
  a->learn_sizes();
  b->learn_sizes();
  // A name of A is in B when B answers it, and the other way round.
  const auto in_other = [](const package_file& from, std::size_t i, const package_file& other) {
    return other.index.find(std::u16string_view(from.entries().exact_name(i)));
  };

  bool trouble = false;
  std::vector<difference> found;
  std::size_t same = 0;
  std::vector<std::size_t> patch;  // positions in B's entries of what a patch from A to B holds
  std::vector<unsigned char> content_a, content_b;
  auto read = [&](package_file& file, std::size_t i, std::vector<unsigned char>& content) {
    content.clear();
    const auto failure = stream_entry(file, i, [&](const unsigned char* data, std::size_t n) {
      content.insert(content.end(), data, data + n);
      return true;
    });
    if (failure) error(file.shown + ": entry '" + display(file.entries().exact_name(i)) + "'", *failure);
    trouble = trouble || failure;
    return !failure;
  };
  for (const std::size_t i : readable_entries(*a)) {
    if (!read(*a, i, content_a)) continue;
    const kvpak::entry* there = in_other(*a, i, *b);
    if (!there) {
      found.push_back({difference::kind::only_in_a, std::u16string(a->entries().exact_name(i)), content_a.size(), 0});
      continue;
    }
    if (!read(*b, there->index, content_b)) continue;
    if (content_a == content_b) {
      ++same;
      if (o.level == verbosity::verbose && !o.json)
        found.push_back({difference::kind::same, std::u16string(a->entries().exact_name(i)), content_a.size(), content_b.size()});
    } else {
      found.push_back({difference::kind::changed, std::u16string(a->entries().exact_name(i)), content_a.size(), content_b.size()});
      patch.push_back(there->index);
    }
  }
  for (const std::size_t i : readable_entries(*b)) {
    if (in_other(*b, i, *a)) continue;
    if (read(*b, i, content_b))
      found.push_back({difference::kind::only_in_b, std::u16string(b->entries().exact_name(i)), 0, content_b.size()});
    patch.push_back(i);
  }

  std::sort(patch.begin(), patch.end());
  const std::uint64_t patch_bytes = kvpak::package_size(b->package, patch);
  if (o.json) {
    json::value out = json::document();
    json::put_name(out, "a", u16_from_arg(o.a));
    json::put_name(out, "b", u16_from_arg(o.b));
    // Filled apart and put in after: a member of an ordered document moves when one is added.
    json::value only_a = json::value::array(), only_b = json::value::array(), changed = json::value::array();
    for (const difference& d : found) {
      json::value entry;
      json::put_name(entry, "name", d.name);
      switch (d.what) {
        case difference::kind::only_in_a: entry["size"] = d.size_a, only_a.push_back(std::move(entry)); break;
        case difference::kind::only_in_b: entry["size"] = d.size_b, only_b.push_back(std::move(entry)); break;
        case difference::kind::changed:
          entry["size_a"] = d.size_a, entry["size_b"] = d.size_b;
          changed.push_back(std::move(entry));
          break;
        case difference::kind::same: break;  // JSON counts them in "same"
      }
    }
    out["only_in_a"] = std::move(only_a);
    out["only_in_b"] = std::move(only_b);
    out["changed"] = std::move(changed);
    out["same"] = same;
    out["complete"] = !trouble;
    out["patch_entries"] = patch.size();
    out["patch_bytes"] = patch_bytes;
    json::print(out);
  } else {
    std::size_t counts[4] = {};
    for (const difference& d : found) {
      ++counts[static_cast<int>(d.what)];
      const std::string name = display(d.name);
      switch (d.what) {
        case difference::kind::only_in_a: std::printf("- %24s  %s\n", grouped(d.size_a).c_str(), name.c_str()); break;
        case difference::kind::only_in_b: std::printf("+ %24s  %s\n", grouped(d.size_b).c_str(), name.c_str()); break;
        case difference::kind::changed:
          std::printf("~ %24s  %s\n", (grouped(d.size_a) + " -> " + grouped(d.size_b)).c_str(), name.c_str());
          break;
        case difference::kind::same: std::printf("= %24s  %s\n", grouped(d.size_a).c_str(), name.c_str()); break;
      }
    }
    if (o.level == verbosity::quiet) {
      // the lines alone; the exit status tells the rest
    } else if (counts[0] + counts[1] + counts[2] == 0) {
      std::printf("%s and %s hold the same %s %s\n", a->shown.c_str(), b->shown.c_str(), grouped(same).c_str(),
                  same == 1 ? "entry" : "entries");
    } else {
      std::printf("%s and %s differ: %s only in %s, %s only in %s, %s changed, %s the same\n", a->shown.c_str(),
                  b->shown.c_str(), grouped(counts[0]).c_str(), a->shown.c_str(), grouped(counts[1]).c_str(),
                  b->shown.c_str(), grouped(counts[2]).c_str(), grouped(same).c_str());
    }
    if (o.level != verbosity::quiet)
      std::printf("a patch from %s to %s (kvpak pack --changes-from) holds %s %s: %llu bytes\n", a->shown.c_str(),
                  b->shown.c_str(), grouped(patch.size()).c_str(), patch.size() == 1 ? "entry" : "entries",
                  static_cast<unsigned long long>(patch_bytes));
  }
  if (trouble) return exit_trouble;
  const bool differ = std::any_of(found.begin(), found.end(), [](const difference& d) { return d.what != difference::kind::same; });
  return differ ? exit_different : exit_ok;
}

}  // namespace

void add_diff_command(CLI::App& app, int& status) {
  auto o = std::make_shared<diff_options>();
  CLI::App* cmd = app.add_subcommand("diff", "Compare two packages' entries by their restored contents");
  cmd->add_option("A", o->a, "The first package")->required();
  cmd->add_option("B", o->b, "The second package")->required();
  cmd->add_flag("--json", o->json, "Write JSON for scripts instead of lines");
  add_verbosity(*cmd, o->level, "The differences only, without the closing summary",
                "Also a line ('=') for every entry the same in both");
  cmd->footer(
      "Lines begin with '-' (only in A), '+' (only in B) or '~' (in both, contents differ) and\n"
      "give restored sizes in bytes. Packages of different formats compare by content. The\n"
      "summary ends with the size of a patch from A to B, as kvpak pack --changes-from A writes it.\n"
      "Exit status: 0 when both hold the same, 1 when they differ, 2 when either cannot be read.\n\n"
      "Examples:\n"
      "  kvpak diff yesterday.dat today.dat\n"
      "  kvpak diff old.dat new.dat --json | jq '.changed[].name'");
  cmd->callback([o, &status] { status = run_diff(*o); });
}

}  // namespace cli
