// kvpak verify PACKAGE [--jobs N] [--json] [-q|-v]
//
// Checks what readers do not check when they open a package: that every entry's bytes lie in
// the file, one after another in index order without gaps or overlaps; that every stored hash
// is the hash of its name; that no two names are equal ignoring ASCII case; that every name is
// safe to extract; that no bytes follow the last entry's; and, for pak2, that every stream
// fills its range and restores completely, with its Adler-32 checksum right, to no more than
// readers can deliver (2^32 - 1 bytes); and, for the first package of a set, that the set's other
// parts are there and belong with it. Every problem is printed with the entry's name; the exit
// status is 0 only when there is none. The streams are restored on several threads; the
// findings come out in index order whatever their number.
#include <CLI/CLI.hpp>
#include <kvpak/package_set.h>

#include <cstdio>
#include <memory>
#include <new>

#include "cli/commands.h"
#include "cli/in_order.h"
#include "cli/json.h"
#include "cli/index_checks.h"
#include "cli/name_rules.h"
#include "cli/options.h"
#include "cli/os.h"
#include "cli/package_input.h"
#include "cli/report.h"
#include "cli/text.h"
#include "cli/units.h"

namespace cli {
namespace {

// The problems found, printed as they are found, or kept for the JSON document.
class findings {
 public:
  findings(std::string package, json::value* problems) : package_(std::move(package)), problems_(problems) {}
  void package_problem(const std::string& what) {
    if (problems_)
      problems_->push_back({{"entry", nullptr}, {"problem", what}});
    else
      std::printf("%s: %s\n", package_.c_str(), what.c_str());
    ++count_;
  }
  void entry_problem(std::size_t i, std::u16string_view name, const std::string& what) {
    if (problems_) {
      json::value problem;
      problem["entry"] = i;
      json::put_name(problem, "name", name);
      problem["problem"] = what;
      problems_->push_back(std::move(problem));
    } else {
      std::printf("%s: entry '%s': %s\n", package_.c_str(), display(name).c_str(), what.c_str());
    }
    ++count_;
  }
  std::size_t count() const { return count_; }

 private:
  std::string package_;
  json::value* problems_;
  std::size_t count_ = 0;
};

// The problem with an entry's stream in words, or nothing when it restores in full.
std::optional<std::string> stream_problem(const kvpak::stream_check& c) {
  using outcome = kvpak::stream_check::outcome;
  switch (c.result) {
    case outcome::complete: return std::nullopt;
    case outcome::extra_bytes: return std::to_string(c.extra_bytes) + " stored bytes follow the end of its zlib stream";
    case outcome::empty: return "its stream restores to nothing, which readers take for damage";
    case outcome::too_large:
      return "its stream restores to more than " + grouped(kvpak::most_bytes) + " bytes, which readers refuse";
    case outcome::bad_checksum: return "its restored content does not match the stream's Adler-32 checksum";
    case outcome::damaged: return "its zlib stream is damaged (" + c.detail + ")";
    case outcome::cut_short: return "its zlib stream is cut short: the stored bytes end before the stream does";
    case outcome::unreadable: break;
  }
  return "its stored bytes cannot be read from the file";
}

// Why readers refuse the package as a whole, following their rules; nothing when they accept it.
std::optional<std::string> refusal(const kvpak::package_index& index) {
  const auto refused = index.refused();
  if (!refused) return std::nullopt;
  const auto& entries = index.entries();
  switch (*refused) {
    case kvpak::refusal::bytes_after_empty_index:
      return grouped(index.size() - index.data_offset()) + " bytes follow its empty index, so readers refuse it";
    case kvpak::refusal::first_not_after_index:
      return "its first entry does not begin right after the index (at " + grouped(entries.front().offset) +
             ", not " + grouped(index.data_offset()) + "), so readers refuse it";
    case kvpak::refusal::last_past_end: break;
  }
  return "its last entry ends past the end of the file, so readers refuse it";
}

// What the check of one entry's stream found, kept until its turn to be told.
struct stream_outcome {
  std::optional<std::string> problem;
  std::uint64_t restored = 0;
};

struct verify_options {
  std::string package;
  unsigned jobs = default_jobs();
  bool json = false;
  verbosity level = verbosity::normal;
};

int run_verify(const verify_options& o) {
  const unsigned jobs = o.jobs;
  const auto input = package_input::open(o.package);
  if (!input) return exit_failed;
  const std::string& shown = input->shown();
  const std::u16string& wide = input->path();
  std::error_code ec;
  std::string why;
  const kvpak::package_index index = kvpak::package_index::open(os::path_of(wide), ec, why);
  if (ec == kvpak::errc::not_found || ec == kvpak::errc::io_error) {
    const std::string why_not = os::why_unreadable(wide);
    error(shown, "cannot be opened for reading" + (why_not.empty() ? "" : ": " + why_not));
    return exit_failed;
  }
  json::value out = json::document();
  json::put_name(out, "package", u16_from_arg(o.package));
  json::value problems = json::value::array();
  // The end: the document, or the closing line for people (none when the index cannot be read:
  // the one problem says it all).
  auto conclude = [&](const std::string& verdict, std::size_t count) {
    if (o.json) {
      out["problems"] = std::move(problems);
      out["sound"] = count == 0;
      json::print(out);
    } else if (!verdict.empty() && (o.level != verbosity::quiet || count > 0)) {
      std::printf("%s\n", verdict.c_str());
    }
    return count == 0 ? exit_ok : exit_failed;
  };
  findings found(shown, o.json ? &problems : nullptr);
  if (ec) {
    if (ec == kvpak::errc::not_a_package)
      found.package_problem("is not a package (" + why + ")");
    else if (ec == kvpak::errc::refused)
      found.package_problem("is a damaged package: " + why);
    else
      found.package_problem("cannot be checked: out of memory");
    return conclude("", 1);
  }
  const auto& entries = index.entries();
  const bool compressed = kvpak::stores_streams(index.format());
  const auto refused = refusal(index);
  if (refused) found.package_problem(*refused);
  // The first package of a set: every part must be there and belong with the others. (Each
  // part's entries are checked by verifying that part.)
  std::size_t set_parts = 0;
  if (o.package != "-" && kvpak::is_set(os::path_of(wide))) {
    try {
      set_parts = kvpak::open_set(os::path_of(wide), kvpak::set_check::contents).size();
      out["set_parts"] = set_parts;
    } catch (const kvpak::error& e) {
      found.package_problem(kvpak::words_of(e));
    }
  }

  const auto earlier = index.earlier_equal_names();
  // Where entry i's bytes lie: all the checks but the name's need of its record.
  const auto where = [&](std::size_t i) {
    kvpak::entry e;
    e.offset = entries.offset(i);
    e.stored_size = entries.stored_size(i);
    e.index = i;
    return e;
  };
  const auto in_file = [&](const kvpak::entry& e) {
    return e.offset >= index.data_offset() && std::uint64_t{e.offset} + e.stored_size <= index.size();
  };
  const auto has_bytes = [](const kvpak::entry& e) { return e.offset != 0 || e.stored_size != 0; };

  // Restoring the streams is the work, spread over the threads; every other check needs the
  // entries before it and is made as each entry's turn comes.
  std::vector<stream_outcome> streams(compressed ? entries.size() : 0);
  std::vector<kvpak::stream_checker> checkers(jobs);
  std::uint64_t position = index.data_offset();  // where the next entry's bytes should begin
  std::uint64_t restored_total = 0;
  in_order_work w;
  w.count = entries.size();
  w.work = [&](unsigned t, std::size_t i) {
    const kvpak::entry e = where(i);
    if (!compressed || !has_bytes(e) || !in_file(e) || e.stored_size == 0) return;
    try {
      const kvpak::stream_check c = index.check_stream(e, checkers[t]);
      streams[i].problem = stream_problem(c);
      streams[i].restored = c.restored;
    } catch (const std::bad_alloc&) {
      streams[i].problem = "cannot be checked: out of memory";
    }
  };
  const auto check_entry = [&](std::size_t i) {
    const kvpak::entry e = where(i);
    const std::u16string_view name = entries.exact_name(i);
    if (auto unsafe = unsafe_reason(name)) found.entry_problem(i, name, "unsafe name: " + *unsafe);
    if (earlier[i]) found.entry_problem(i, name, "has the same name as '" + display(entries.exact_name(*earlier[i])) + "' ignoring case");
    if (const auto stored_hash = entries.stored_hash(i); stored_hash && *stored_hash != kvpak::name_hash(name)) {
      char text[80];
      std::snprintf(text, sizeof text, "its stored hash %08X is not its name's hash %08X", *stored_hash,
                    kvpak::name_hash(name));
      found.entry_problem(i, name, text);
    } else if (const auto lookup = lookup_failure(index, i)) {
      found.entry_problem(i, name, "cannot be read by its name: " + *lookup);
    }

    const std::uint64_t end = std::uint64_t{e.offset} + e.stored_size;
    if (!has_bytes(e)) {
      found.entry_problem(i, name, "has no stored bytes (its file could not be read when the package was made), "
                             "so reading it fails");
      return;
    }
    if (!in_file(e)) {
      found.entry_problem(i, name, "its bytes (" + grouped(e.offset) + " to " + grouped(end) +
                                 ") lie outside the data area (" + grouped(index.data_offset()) + " to " +
                                 grouped(index.size()) + ")");
    } else if (e.offset > position) {
      found.entry_problem(i, name, grouped(e.offset - position) + " bytes before it belong to no entry");
    } else if (e.offset < position) {
      found.entry_problem(i, name, "its bytes overlap the previous entry's by " +
                                 grouped(std::min<std::uint64_t>(position, end) - e.offset) + " bytes");
    }
    if (in_file(e)) position = std::max(position, end);

    if (streams.empty()) return;
    if (streams[i].problem)
      found.entry_problem(i, name, *streams[i].problem);
    else
      restored_total += streams[i].restored;
    streams[i].problem.reset();
  };
  w.publish = [&](std::size_t i) {
    const std::size_t before = found.count();
    check_entry(i);
    if (o.level == verbosity::verbose && !o.json && found.count() == before)
      std::printf("%s: entry '%s': sound\n", shown.c_str(), display(entries.exact_name(i)).c_str());
  };
  run_in_order(w, compressed ? jobs : 1);
  // Bytes past the last entry's, such as the tail of a longer package that another writer left
  // behind, are read by no one.
  if (!entries.empty() && !refused && position < index.size())
    found.package_problem(grouped(index.size() - position) + " bytes after the last entry's belong to no entry");

  std::string verdict = shown + ": " + kvpak::format_name(index.format()) + ", " + grouped(entries.size()) +
                        (entries.size() == 1 ? " entry" : " entries");
  if (compressed) verdict += ", " + human_size(restored_total) + " restored";
  if (set_parts > 1) verdict += "; the first of a set of " + std::to_string(set_parts) + " packages, all present";
  out["format"] = kvpak::format_name(index.format());
  out["entries"] = entries.size();
  if (compressed) out["restored_size"] = restored_total;
  if (found.count() == 0) return conclude(verdict + ": no problems found", 0);
  return conclude(verdict + ": " + grouped(found.count()) + (found.count() == 1 ? " problem" : " problems") + " found",
                  found.count());
}

}  // namespace

void add_verify_command(CLI::App& app, int& status) {
  auto o = std::make_shared<verify_options>();
  CLI::App* cmd = app.add_subcommand("verify", "Check a package thoroughly; report every problem with its entry");
  cmd->add_option("PACKAGE", o->package, "The package to check ('-': standard input)")->required();
  add_jobs_option(*cmd, o->jobs, "Threads to check with, 1 to 256 (default: one per core); the findings are the same for any number");
  cmd->add_flag("--json", o->json, "Write the findings as JSON for scripts (README: JSON output)");
  add_verbosity(*cmd, o->level, "The problems only, without the closing verdict",
                "Also a line for every entry found sound");
  cmd->footer(
      "Checks: entries' bytes inside the file, one after another in index order, with nothing\n"
      "after the last; stored hashes; names equal ignoring case; names unsafe to extract; for\n"
      "pak2 every stream filling its range and restored with its Adler-32 checksum, to at most\n"
      "4 GiB - 1 bytes. Exit status 0 only when no problem is found.\n\n"
      "Examples:\n"
      "  kvpak verify photos.dat && echo intact\n"
      "  kvpak verify photos.dat --json | jq '.problems[].problem'");
  cmd->callback([o, &status] { status = run_verify(*o); });
}

}  // namespace cli
