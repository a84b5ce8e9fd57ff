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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The stored bytes of a package's entries, read ahead while the requests follow one another in
// the file: comparing two packages laid out alike costs a few large reads, not a read for each
// entry of each.
class stored_reader {
 public:
  explicit stored_reader(const kvpak::package_index& index) : index_(index) {}

  // Entry i's stored bytes, valid until the next call; nothing when they cannot all be read.
  std::optional<std::string_view> bytes(std::size_t i) {
    const kvpak::entry_list& entries = index_.entries();
    const std::uint64_t offset = entries.offset(i), size = entries.stored_size(i);
    const bool follows = offset == last_end_;
    last_end_ = offset + size;
    if (offset < window_at_ || offset + size > window_at_ + window_.size()) {
      ahead_ = follows ? std::min(ahead_ * 2, most_ahead) : least_ahead;
      if (offset >= index_.size()) return std::nullopt;
      // A stretch of the file from the entry's first stored byte, as read_stored() reads an
      // entry's.
      kvpak::entry stretch;
      stretch.offset = static_cast<std::uint32_t>(offset);
      stretch.stored_size = static_cast<std::uint32_t>(std::min({std::max(size, ahead_), index_.size() - offset,
                                                                  std::uint64_t{kvpak::most_bytes} - offset}));
      window_.resize(stretch.stored_size);
      window_at_ = offset;
      try {
        window_.resize(index_.read_stored(stretch, 0, window_.data(), window_.size()));
      } catch (const kvpak::error&) {
        window_.clear();
      }
      if (size > window_.size()) return std::nullopt;
    }
    return std::string_view(window_.data() + (offset - window_at_), size);
  }

 private:
  static constexpr std::uint64_t least_ahead = std::uint64_t{64} << 10, most_ahead = std::uint64_t{1} << 20;
  const kvpak::package_index& index_;
  std::vector<char> window_;
  std::uint64_t window_at_ = 0;
  std::uint64_t last_end_ = 0;
  std::uint64_t ahead_ = least_ahead;
};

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
  // A's sizes are learnt on every core: they tell which of its entries restore, and what to,
  // so that an entry whose stored bytes are the same in B need not be restored at all. B's
  // entries are read only where they differ, and its sizes learnt only then.
  a->learn_sizes();
  const auto& a_sizes = a->package.restored_sizes();
  const bool same_kind = a->package.compressed() == b->package.compressed();
  stored_reader a_stored(a->index), b_stored(b->index);
  const auto same_stored = [&](std::size_t i, std::size_t j) {
    if (!same_kind || !a_sizes[i] || a->entries().stored_size(i) != b->entries().stored_size(j)) return false;
    kvpak::entry where;
    where.offset = b->entries().offset(j);
    where.stored_size = b->entries().stored_size(j);
    if (!b->index.in_data_area(where)) return false;
    const auto in_a = a_stored.bytes(i);
    if (!in_a) return false;
    const std::string kept(*in_a);  // a_stored's window may move while b_stored reads
    const auto in_b = b_stored.bytes(j);
    return in_b && *in_b == kept;
  };

  bool trouble = false;
  std::vector<difference> found;
  std::size_t same = 0;
  std::vector<std::size_t> patch;  // positions in B's entries of what a patch from A to B holds
  std::vector<unsigned char> content_a, content_b;
  auto read = [&](package_file& file, std::size_t i, std::vector<unsigned char>& content) {
    if (&file == &*b && !b->sizes_learnt) b->learn_sizes();
    content.clear();
    const auto failure = stream_entry(file, i, [&](const unsigned char* data, std::size_t n) {
      content.insert(content.end(), data, data + n);
      return true;
    });
    if (failure) error(file.shown + ": entry '" + display(file.entries().exact_name(i)) + "'", *failure);
    trouble = trouble || failure;
    return !failure;
  };
  std::vector<bool> matched_in_b(b->entries().size());
  for (const std::size_t i : readable_entries(*a)) {
    const std::u16string_view name = a->entries().exact_name(i);
    const std::optional<std::size_t> there = b->index.position(name);
    if (there) matched_in_b[*there] = true;
    if (there && same_stored(i, *there)) {
      ++same;
      if (o.level == verbosity::verbose && !o.json)
        found.push_back({difference::kind::same, std::u16string(name), *a_sizes[i], *a_sizes[i]});
      continue;
    }
    if (!read(*a, i, content_a)) continue;
    if (!there) {
      found.push_back({difference::kind::only_in_a, std::u16string(name), content_a.size(), 0});
      continue;
    }
    if (!read(*b, *there, content_b)) continue;
    if (content_a == content_b) {
      ++same;
      if (o.level == verbosity::verbose && !o.json)
        found.push_back({difference::kind::same, std::u16string(name), content_a.size(), content_b.size()});
    } else {
      found.push_back({difference::kind::changed, std::u16string(name), content_a.size(), content_b.size()});
      patch.push_back(*there);
    }
  }
  for (const std::size_t i : readable_entries(*b)) {
    // An entry a name of A found is in A; any other is looked up there.
    if (matched_in_b[i] || a->index.position(b->entries().exact_name(i))) continue;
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
