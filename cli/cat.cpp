// kvpak cat PACKAGE NAME... [-q|-v]
//
// Writes the named entries' contents to stdout, one after another, byte for byte. A name with
// wildcards (pattern.h) stands for every entry it matches, and a folder's name for every entry
// below it, in index order. With -v, a line on stderr for each entry written; -q changes
// nothing, as cat says nothing else anyway.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <span>

#include "cli/commands.h"
#include "cli/in_order.h"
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

// How many restored bytes, and entries, may wait at once to be written: restoring runs that
// far ahead of writing, on every core.
constexpr std::uint64_t ahead_bytes = std::uint64_t{64} << 20;
constexpr std::size_t ahead_entries = 4096;

// Writes entries to standard output in the order given. Entries are restored whole on every
// core, a stretch at a time, and written in order as they come; those that restore to more
// than whole_read_most, or than the room left ahead, are streamed a piece at a time when their
// turn comes. No size is learnt first: each entry is restored once.
class entry_writer {
 public:
  entry_writer(package_file& file, const cat_options& o, int& status) : file_(file), o_(o), status_(status) {}

  // False when standard output cannot be written, which ends the command.
  bool write(const std::vector<std::size_t>& entries) {
    for (std::size_t first = 0; first < entries.size() && written_;) {
      // A stretch holds about ahead_bytes of content, guessed from the stored sizes at the ratio
      // seen so far, so that restoring seldom has to stop for want of room.
      const double ratio = static_cast<double>(restored_seen_) / static_cast<double>(stored_seen_);
      std::size_t end = first;
      double bytes = 0;
      while (end < entries.size() && end - first < ahead_entries && bytes < static_cast<double>(ahead_bytes))
        bytes += std::min(static_cast<double>(file_.entries().stored_size(entries[end++])) * ratio,
                          static_cast<double>(whole_read_most));
      write_stretch(std::span(entries).subspan(first, end - first));
      first = end;
    }
    return written_;
  }

 private:
  struct restored {
    std::optional<std::vector<std::byte>> content;
    std::optional<std::string> failure;
  };

  void write_stretch(std::span<const std::size_t> entries) {
    std::vector<restored> slots(entries.size());
    in_order_work w;
    w.count = entries.size();
    w.work = [&](unsigned, std::size_t k) {
      if (!written_) return;
      // Once ahead_bytes wait to be written, the rest are streamed in their turn; an entry
      // restored meanwhile on another thread may add up to whole_read_most each.
      const std::uint64_t waiting = waiting_.load(std::memory_order_relaxed);
      if (waiting >= ahead_bytes) return;
      try {
        slots[k].content = whole_entry(file_, entries[k], std::min(whole_read_most, ahead_bytes - waiting));
        if (slots[k].content) waiting_ += slots[k].content->size();
      } catch (const entry_failure& failure) {
        slots[k].failure = failure.cause;
      }
    };
    w.publish = [&](std::size_t k) {
      restored slot = std::move(slots[k]);  // its memory goes once written
      if (!written_) return;
      std::uint64_t total = 0;
      std::optional<std::string> failure = std::move(slot.failure);
      if (slot.content) {
        total = slot.content->size();
        // An empty entry's buffer may be null, which fwrite may not be given.
        if (total) written_ = std::fwrite(slot.content->data(), 1, slot.content->size(), stdout) == slot.content->size();
        waiting_ -= total;
      } else if (!failure) {
        failure = stream_entry(file_, entries[k], [&](const unsigned char* data, std::size_t n) {
          written_ = std::fwrite(data, 1, n, stdout) == n;
          total += n;
          return written_.load();
        });
      }
      if (!written_) return;
      stored_seen_ += file_.entries().stored_size(entries[k]);
      restored_seen_ += total;
      const std::string name = display(file_.entries()[entries[k]].exact_name);
      if (failure) {
        error(file_.shown + ": entry '" + name + "'", *failure);
        status_ = exit_failed;
      } else if (o_.level == verbosity::verbose) {
        terminal::message(name + ": " + grouped(total) + (total == 1 ? " byte\n" : " bytes\n"));
      }
    };
    run_in_order(w, entries.size() > 1 ? default_jobs() : 1);
  }

  package_file& file_;
  const cat_options& o_;
  int& status_;
  std::atomic<bool> written_{true};  // set by publish() alone, one call at a time
  std::atomic<std::uint64_t> waiting_{0};  // bytes restored whole and not yet written
  // What publish() has seen restore from how many stored bytes: at first a guess of 4 to 1.
  std::uint64_t stored_seen_ = std::uint64_t{1} << 20;
  std::uint64_t restored_seen_ = std::uint64_t{4} << 20;
};

int run_cat(const cat_options& o) {
  auto file = open_package_file(o.package);
  if (!file) return exit_failed;
  // Large writes: the contents go to standard output in pieces of this size or whole.
  static char out_buffer[1 << 20];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
  int status = exit_ok;
  entry_writer writer(*file, o, status);
  auto written = [&](const std::vector<std::size_t>& entries) {
    if (writer.write(entries)) return true;
    error("standard output", "cannot be written");
    return false;
  };
  for (const std::string& arg : o.names) {
    const auto pattern = pattern_from_arg(arg);
    if (!pattern) return exit_usage;
    if (!pattern->has_wildcards()) {
      if (const auto i = entry_named(*file, u16_from_arg(arg))) {
        if (!written({*i})) return exit_failed;
        continue;
      }
    }
    // A pattern, or a name that no entry has: every entry it matches (below it, for a folder),
    // in index order; entries_matching reports one that matches none.
    const std::vector<bool> matched = entries_matching(file->entries(), {arg}, file->shown, status);
    std::vector<std::size_t> entries;
    for (std::size_t i = 0; i < matched.size(); ++i)
      if (matched[i]) entries.push_back(i);
    if (!written(entries)) return exit_failed;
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
