// kvpak extract PACKAGE [-C DIR] [PATTERN...] [--force | --skip-existing] [--jobs N] [-q|-v]
//
// Recreates the entries as files below DIR, making folders from the backslashes in their
// names. Package names are untrusted: a name that could reach outside DIR, or that no file
// name here can hold, is refused with a message naming the entry (name_rules.h), and nothing is
// ever written through a link that stands inside DIR (target_dir.h). An existing file is an
// error unless --force replaces it or --skip-existing keeps it quietly. Whatever is refused or fails, the rest is still extracted, and the exit status says
// that something was left out.
//
// Entries are extracted on several threads, all reading one opened package, each entry by its
// position in the index and restored piece by piece into its file, so memory stays bounded per
// thread whatever an entry restores to. The outcome does not depend on their number: entries that could meet at one path are extracted
// by one thread in index order (clashes.h), and messages come out in index order (in_order.h).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "cli/clashes.h"
#include "cli/commands.h"
#include "cli/options.h"
#include "cli/in_order.h"
#include "cli/name_rules.h"
#include "cli/package_file.h"
#include "cli/pattern_args.h"
#include "cli/report.h"
#include "cli/target_dir.h"
#include "cli/text.h"
#include "cli/units.h"

namespace cli {
namespace {

struct extract_options {
  std::string package;
  std::string dir = ".";
  std::vector<std::string> names;
  bool force = false;
  bool skip_existing = false;
  unsigned jobs = default_jobs();
  verbosity level = verbosity::normal;
};

// What became of one entry, kept until its turn to be told. Millions of entries keep a byte
// each; the few refused or failed keep their cause apart.
enum class outcome : unsigned char { left_out, written, kept, refused, failed };

class causes {
 public:
  void keep(std::size_t i, std::string cause) {
    const std::lock_guard guard(lock_);
    kept_[i] = std::move(cause);
  }
  std::string take(std::size_t i) {
    const std::lock_guard guard(lock_);
    const auto it = kept_.find(i);
    if (it == kept_.end()) return {};
    std::string cause = std::move(it->second);
    kept_.erase(it);
    return cause;
  }

 private:
  std::mutex lock_;
  std::unordered_map<std::size_t, std::string> kept_;
};

// An entry's restored bytes as the target folder pulls them, counted.
class entry_content final : public target_dir::content {
 public:
  entry_content(const package_file& file, std::size_t i) : pieces_(file, i) {}
  std::size_t read(unsigned char* buffer, std::size_t size) override {
    const std::size_t n = pieces_.read(buffer, size);
    bytes += n;
    return n;
  }
  std::uint64_t bytes = 0;

 private:
  entry_pieces pieces_;
};

int run_extract(const extract_options& o) {
  auto file = open_package_file(o.package);
  if (!file) return exit_failed;
  const auto& entries = file->entries();

  // Which entries to take: all, or those the patterns match (and those below a matched folder).
  int status = exit_ok;
  const std::vector<bool> take = entries_matching(entries, o.names, file->shown, status);
  if (status == exit_usage) return status;

  std::string why;
  auto target = target_dir::open(u16_from_arg(o.dir), why);
  if (!target) {
    error(display_arg(o.dir), "cannot be used as the target folder: " + why);
    return exit_failed;
  }

  // Names are judged up front: what is refused or cannot be read is known before any work,
  // and only the rest can meet in the target folder.
  std::vector<outcome> outcomes(entries.size(), outcome::left_out);
  causes why_not;
  std::vector<bool> writes(entries.size());
  std::vector<std::u16string_view> names(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!take[i]) continue;
    if (auto unsafe = unsafe_reason(entries.exact_name(i))) {
      outcomes[i] = outcome::refused;
      why_not.keep(i, "refused: " + *unsafe);
      continue;
    }
    writes[i] = !file->unreadable(i);
    if (writes[i]) names[i] = entries.exact_name(i);
  }

  // Each thread holds, while it writes, a folder and a file open; the folders its trail keeps
  // come on top, within what the least generous limit (1,024 open descriptors) leaves for them.
  std::vector<target_dir::trail> trails;
  for (unsigned t = 0; t < o.jobs; ++t) trails.emplace_back(std::min<std::size_t>(16, 128 / o.jobs));
  const auto policy = o.force           ? target_dir::existing::replace
                      : o.skip_existing ? target_dir::existing::keep
                                        : target_dir::existing::refuse;
  std::size_t written = 0, kept = 0, refused = 0, failed = 0;
  std::atomic<std::uint64_t> bytes{0};  // of the files written
  in_order_work w;
  w.count = entries.size();
  w.then = clash_chains(names, writes);
  std::vector<std::u16string_view>().swap(names);
  w.work = [&](unsigned t, std::size_t i) {
    outcome& out = outcomes[i];
    if (!take[i] || out == outcome::refused) return;
    try {
      entry_content content(*file, i);
      if (bool existed = false;
          auto failure = target->write(trails[t], components(entries.exact_name(i)), content, policy, existed)) {
        out = outcome::failed;
        why_not.keep(i, "not extracted: " + *failure);
      } else {
        out = existed ? outcome::kept : outcome::written;
        if (!existed) bytes += content.bytes;
      }
    } catch (const entry_failure& failure) {
      out = outcome::failed;
      why_not.keep(i, failure.cause);
    } catch (const std::bad_alloc&) {
      out = outcome::failed;
      why_not.keep(i, "not extracted: out of memory");
    }
  };
  w.publish = [&](std::size_t i) {
    switch (outcomes[i]) {
      case outcome::left_out: return;
      case outcome::written:
        ++written;
        if (o.level == verbosity::verbose) std::printf("%s\n", display(entries.exact_name(i)).c_str());
        return;
      case outcome::kept:
        ++kept;
        if (o.level == verbosity::verbose) std::printf("%s (exists; kept)\n", display(entries.exact_name(i)).c_str());
        return;
      case outcome::refused: ++refused; break;
      case outcome::failed: ++failed; break;
    }
    error(file->shown + ": entry '" + display(entries.exact_name(i)) + "'", why_not.take(i));
  };
  run_in_order(w, o.jobs);

  if (o.level != verbosity::quiet) {
    std::printf("extracted %s %s (%s) into %s", grouped(written).c_str(), written == 1 ? "file" : "files",
                human_size(bytes.load()).c_str(), display_arg(o.dir).c_str());
    if (kept) std::printf("; %s kept as they were", grouped(kept).c_str());
    if (refused) std::printf("; %s refused", grouped(refused).c_str());
    if (failed) std::printf("; %s failed", grouped(failed).c_str());
    std::printf("\n");
  }
  return refused || failed ? exit_failed : status;
}

}  // namespace

void add_extract_command(CLI::App& app, int& status) {
  auto o = std::make_shared<extract_options>();
  CLI::App* cmd = app.add_subcommand("extract", "Recreate a package's files below a folder");
  cmd->add_option("PACKAGE", o->package, "The package to extract ('-': standard input)")->required();
  cmd->add_option("PATTERN", o->names,
                  "Only the entries these names or patterns match ('*', '?', '**', '[a-z]'), and those below "
                  "folders they match");
  cmd->add_option("-C,--directory", o->dir, "The folder to extract into (made when missing; default: .)");
  auto* force = cmd->add_flag("-f,--force", o->force, "Replace files that exist already");
  cmd->add_flag("--skip-existing", o->skip_existing, "Keep files that exist already as they are, quietly (like unzip -n)")
      ->excludes(force);
  add_verbosity(*cmd, o->level, "No summary line", "A line for every file written");
  add_jobs_option(*cmd, o->jobs, "Threads to extract with, 1 to 256 (default: one per core); the files and messages are the same for any number");
  cmd->footer(
      "Names that would reach outside the folder ('..', absolute names, drive letters) or that\n"
      "no file name can hold are refused, links inside the folder are never followed, and the\n"
      "rest is still extracted; the exit status is 1 when anything was refused or failed.\n\n"
      "Examples:\n"
      "  kvpak extract photos.dat -C restored\n"
      "  kvpak extract photos.dat -C restored 2023/summer --force\n"
      "  kvpak extract photos.dat -C restored '**/*.jpg'\n"
      "  kvpak extract photos.dat -C restored --skip-existing   only what is missing\n"
      "  kvpak extract photos.dat -C restored --jobs 1   on one thread");
  cmd->callback([o, &status] { status = run_extract(*o); });
}

}  // namespace cli
