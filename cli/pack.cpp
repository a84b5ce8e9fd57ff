// kvpak pack SOURCE [-o OUTPUT|-] [--format pak0|pak1|pak2] [--jobs N] [-q|-v]
//            [--exclude P] [--include P] [--exclude-from FILE] [--hidden=skip|keep]
//            [--dry-run] [--strict] [--reuse OLD] [--split [SIZE]] [--depfile FILE]
//            [--changes-from OLD] [--json]
//
// Lists SOURCE as kvpack does and builds the package with the library's folder build
// (<kvpak/build.h>), taken step by step so that the command can speak between the steps; pak2
// packages of one tree are the same bytes from either tool. Unlike kvpack it says what it
// does: warnings for files a user would not expect to lose (errors with --strict), a progress
// bar on a terminal, and a summary. Patterns and --hidden choose what is listed; --reuse takes
// unchanged entries' stored bytes from an earlier package. The package is written
// to a temporary file beside OUTPUT and renamed over it only when complete, so a failed run
// leaves whatever was at OUTPUT as it was. --depfile says what the package was made from, for
// build systems (depfile.h). --changes-from OLD packs only what OLD lacks: a patch to mount
// over it (<kvpak/changes.h>).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include <kvpak/build.h>
#include <kvpak/changes.h>
#include <kvpak/inspect.h>
#include <kvpak/package_set.h>

#include "cli/commands.h"
#include "cli/depfile.h"
#include "cli/in_order.h"
#include "cli/json.h"
#include "cli/options.h"
#include "cli/os.h"
#include "cli/pack_split.h"
#include "cli/package_file.h"
#include "cli/pattern_args.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "cli/terminal.h"
#include "cli/text.h"
#include "cli/units.h"

namespace cli {
namespace {

constexpr std::uint64_t format_limit = kvpak::most_bytes;  // no byte of a package may lie beyond

struct pack_options {
  std::string source;
  std::string output;
  std::string format = "pak2";
  unsigned jobs = default_jobs();
  verbosity level = verbosity::normal;
  std::vector<choice_arg> choices;
  std::string hidden;  // empty: as kvpack lists
  bool dry_run = false;
  bool strict = false;
  std::string reuse;
  std::optional<std::string> split;  // --split SIZE
  unsigned compression = 0;  // --level; 0: compress2's default level, kvpack's bytes
  std::string depfile;
  std::string changes_from;  // OLD
  bool json = false;
};

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The bytes of the magic and index held while they are written, read as a package's index.
class head_source final : public kvpak::source {
 public:
  explicit head_source(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t size) const override {
    if (offset >= bytes_.size()) return 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, bytes_.size() - offset));
    std::memcpy(buffer, bytes_.data() + offset, n);
    return n;
  }

 private:
  std::vector<unsigned char> bytes_;
};

// Package bytes for standard output. A build writes each byte once, in order, so the output
// need not be able to seek. It counts them for the progress bar, and keeps the magic and the
// index so that the layout of the entries is known as soon as it is written.
class stdout_sink final : public kvpak::package_sink {
 public:
  // Thrown to stop the build when a write fails.
  struct write_failed {};

  // `index_end`: where the index will end (32 + its length), known from the listing.
  stdout_sink(std::uint64_t index_end, pack_progress& progress) : index_end_(index_end), progress_(progress) {}

  void write(const void* data, std::size_t size) override {
    if (size > 0 && std::fwrite(data, 1, size, stdout) != size) {
      failure = std::strerror(errno);
      throw write_failed();
    }
    if (written_ < index_end_) {
      const auto* bytes = static_cast<const unsigned char*>(data);
      head_.insert(head_.end(), bytes, bytes + std::min<std::uint64_t>(size, index_end_ - written_));
    }
    written_ += size;
    progress_.set_written(written_);
    if (!head_.empty() && written_ >= index_end_) learn_layout();
  }

  std::string failure;  // why a write failed

 private:
  // Where each entry's bytes end; an entry without bytes ends where the one before did.
  void learn_layout() {
    std::error_code ec;
    const kvpak::package_index index =
        kvpak::package_index::from_source(std::make_shared<head_source>(std::move(head_)), ec);
    head_ = {};
    if (ec) return;
    std::vector<std::uint64_t> ends;
    std::uint64_t end = index.data_offset();
    for (const kvpak::entry& e : index.entries()) {
      if (e.stored_size > 0) end = std::uint64_t{e.offset} + e.stored_size;
      ends.push_back(end);
    }
    progress_.set_layout(std::move(ends));
  }

  std::uint64_t index_end_;
  pack_progress& progress_;
  std::uint64_t written_ = 0;
  std::vector<unsigned char> head_;  // magic and index, while they are written
};

// kvpack names its output after the source argument with ".dat" appended. Separators at the
// end are dropped first: "photos/" would otherwise give "photos/.dat", a hidden file inside
// the folder being packed. A source that names no folder of its own ("/", ".", "C:\") gives none.
std::optional<std::string> default_output(std::string source) {
  while (source.size() > 1 && is_separator(source.back())) source.pop_back();
  std::string last = source;
  if (const auto cut = last.find_last_of("/\\"); cut != std::string::npos) last.erase(0, cut + 1);
  if (last.empty() || last == "." || last == ".." || (source.size() == 2 && source[1] == ':')) return std::nullopt;
  return source + ".dat";
}

// A listed file's path for messages. The listing joins names with '\'; on POSIX the path is
// shown with the separator people type there.
std::string source_path(const std::u16string& root, const std::u16string& name) {
  std::u16string path = root + name;
#ifndef _WIN32
  for (auto& u : path)
    if (u == u'\\') u = u'/';
#endif
  return display(path);
}

// A path as a build system names it: the bytes of the argument it came from, '/' between folders.
std::string build_path(std::u16string path) {
  std::replace(path.begin(), path.end(), u'\\', u'/');
  return arg_from_u16(path);
}

// The depfile of a package made from the files `names` and the folders `folders` below `root`,
// and from `inputs` (arguments naming other files the package depends on); nothing after
// reporting a path that no depfile can name.
std::optional<std::string> depfile_for(const std::string& output_arg, const std::u16string& root,
                                       const std::vector<std::u16string>& folders,
                                       const std::vector<std::u16string>& names, const std::vector<std::string>& inputs) {
  std::vector<std::string> paths;
  paths.reserve(folders.size() + names.size() + inputs.size());
  for (const std::u16string& folder : folders) {
    std::string path = build_path(root + folder);
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    paths.push_back(std::move(path));
  }
  for (const std::u16string& name : names) paths.push_back(build_path(root + name));
  for (const std::string& input : inputs) paths.push_back(build_path(u16_from_arg(input)));
  std::string unnamable;
  auto text = depfile_text({build_path(u16_from_arg(output_arg))}, paths, unnamable);
  if (!text)
    error(display_arg(unnamable),
          "cannot be named in a depfile (a newline, carriage return or tab in its path, or a backslash "
          "at its end or before '#', ':' or '$')");
  return text;
}

// Whether the paths `a` and `b` name one place, also where nothing is yet.
bool same_place(const std::u16string& a, const std::u16string& b) {
  std::error_code ec_a, ec_b;
  const std::filesystem::path place_a = std::filesystem::weakly_canonical(os::path_of(a), ec_a);
  const std::filesystem::path place_b = std::filesystem::weakly_canonical(os::path_of(b), ec_b);
  return !ec_a && !ec_b && place_a == place_b;
}

// What the listing holds, after the checks that come before any byte is written.
struct prepared {
  std::u16string root;             // the source folder, ending in a separator: a file is root + name
  kvpak::folder_listing listing;   // its names: the entries, in index order
  kvpak::build_report checked;     // their names and sizes, and what was left out
  std::uint64_t index_end = 0;     // 32 + the index's length
  unsigned warnings = 0;
  unsigned problems = 0;  // files left out or unportable: errors under --strict
};

// Checks the listing as a build does, warns about what a user would not expect to lose (with
// `strict`, reports it as an error), and works out the index. False (after reporting why)
// when the package cannot be built at all.
bool prepare(prepared& p, const std::u16string& output, kvpak::format format, bool strict, bool split,
             unsigned jobs) {
  // A file left out or a name other systems cannot hold: a warning, or under --strict an error.
  auto problem = [&](const std::string& subject, const std::string& cause, const std::string& outcome) {
    ++p.problems;
    if (strict) return error(subject, cause);
    warning(subject, cause + outcome);
    ++p.warnings;
  };
  kvpak::build_options options;
  options.jobs = jobs;
  p.checked = kvpak::check_listing(p.listing, output.empty() ? std::filesystem::path() : os::path_of(output), options);
  using why = kvpak::leave_out_reason;
  // A folder the listing could not read: its files would be missing without a word.
  for (const kvpak::left_out_file& f : p.checked.left_out)
    if (f.reason == why::cannot_list)
      problem(source_path(p.root, f.exact_name), "cannot be listed (" + f.detail + ")",
              "; the files in it are left out");
  for (const kvpak::left_out_file& f : p.checked.left_out)
    if (f.reason == why::is_output) {
      warning(source_path(p.root, f.exact_name), "is the output itself; it is not packed");
      ++p.warnings;
    }
  for (const kvpak::left_out_file& f : p.checked.left_out) {
    const std::string path = source_path(p.root, f.exact_name);
    switch (f.reason) {
      case why::cannot_list:
      case why::is_output: break;
      case why::cannot_open:
        problem(path, "cannot be opened (" + f.detail + ")", "; it is left out of the package");
        break;
      case why::too_large: error(path, "is 4 GiB or larger; a package cannot hold it"); return false;
      case why::same_name_ignoring_case: {
        const std::string first_name = display(f.same_as);
        problem(path, "has the same name as '" + first_name + "' ignoring case",
                "; only '" + first_name + "' is packed");
        break;
      }
      case why::unportable_name: problem(path, f.detail, ""); break;
    }
  }
  p.index_end = kvpak::magic_size + kvpak::count_size;
  for (const std::u16string& name : p.listing.names) p.index_end += kvpak::record_size(format, name.size());

  // Stored as they are, the bytes' total is known now; compressed, only once measured.
  if (!split && format != kvpak::format::pak2 && p.index_end + p.checked.bytes_in > format_limit + 1) {
    error(source_path(p.root, u""), "holds " + human_size(p.checked.bytes_in) +
                                        ", more than a package can hold (its positions end at 4 GiB)");
    return false;
  }
  return true;
}

// Why a build failed, in words that complete "<output>: ...".
std::string why_build_failed(const kvpak::build_error& e, const std::u16string& root) {
  using step = kvpak::build_error::step;
  switch (e.failed()) {
    case step::create: return "cannot create a temporary file beside it: " + e.reason();
    case step::too_large:
      return "cannot be built: the stored files would not fit in 4 GiB, the most a package can describe";
    case step::entry_changed:
      return "cannot be built: '" + source_path(root, e.file()) + "' changed or went away while it was being packed";
    case step::entry_unread:
      return "cannot be built: '" + source_path(root, e.file()) + "' could not be opened while it was being packed";
    case step::write: return "cannot be written: " + e.reason();
    case step::put_in_place: return "cannot be put in place: " + e.reason();
  }
  return std::string("cannot be built: ") + kvpak::words_of(e);
}

// Writes the package of `p` to `output` through a temporary file beside it, or to standard
// output, and says so unless quiet.
int write_package(prepared& p, const std::u16string& output, const std::string& shown, bool to_stdout,
                  kvpak::format format, const pack_options& o, std::chrono::steady_clock::time_point started) {
  if (const auto cut = output.find_last_of(u"/\\"); cut != std::u16string::npos && cut > 0) {
    if (auto why = os::make_folders(output.substr(0, cut))) {
      error(shown, "its folder cannot be created: " + *why);
      return exit_failed;
    }
  }
  const bool existed = !to_stdout && os::kind_of(output) == os::kind::file;
  auto fail = [&](const std::string& cause) {
    os::remove_on_interrupt(u"");
    error(shown, cause + (existed ? " (the existing package is unchanged)" : ""));
    return exit_failed;
  };

  // Into a file the package is written in one pass, each entry as soon as it is made; into a
  // pipe, which cannot seek back to the index, in two.
  pack_progress progress(p.checked.sizes, to_stdout && format == kvpak::format::pak2);
  if (!to_stdout) progress.entries_written(0);
  if (o.level != verbosity::quiet && stderr_is_terminal()) progress.start();
  kvpak::build_options options;
  options.format = format;
  options.jobs = o.jobs;
  options.level = o.compression;
  if (!o.reuse.empty()) options.reuse = os::path_of(u16_from_arg(o.reuse));
  options.on_listed = [](const kvpak::build_report& r) {
    if (!r.temporary.empty()) os::remove_on_interrupt(os::u16_of(r.temporary));
    return true;
  };
  options.on_progress = [&](const kvpak::progress& done) {
    if (!to_stdout) progress.entries_written(done.files_done);
    return true;
  };
  // A file that went away after the checks gets an entry without bytes, said below; under
  // --strict the package is not written.
  options.on_unread = [&](std::size_t) { return !o.strict; };
  stdout_sink sink(p.index_end, progress);
  kvpak::build_report r;
  std::optional<std::string> failure;
  try {
    r = to_stdout ? kvpak::write_listing(p.listing, p.checked, sink, options)
                  : kvpak::write_listing(p.listing, p.checked, os::path_of(output), options);
  } catch (const kvpak::build_error& e) {
    if (e.failed() == kvpak::build_error::step::create) {
      progress.stop();
      error(shown, why_build_failed(e, p.root));
      return exit_failed;
    }
    failure = why_build_failed(e, p.root);
  } catch (const stdout_sink::write_failed&) {
    failure = "cannot be written: " + sink.failure;
  } catch (const std::bad_alloc&) {
    failure = "cannot be built: out of memory";
  } catch (const kvpak::error& e) {
    failure = "cannot be built: " + kvpak::words_of(e);
  } catch (const std::exception& e) {
    failure = std::string("cannot be built: ") + e.what();
  }
  progress.stop();
  if (!r.reuse_refused.empty()) warning(display_arg(o.reuse), r.reuse_refused + "; nothing is reused from it");
  if (failure) return fail(*failure);

  // Files that vanished between the checks above and the build have entries without bytes.
  for (const std::size_t k : r.unread) {
    warning(source_path(p.root, p.listing.names[k]),
            "could not be opened while it was being packed; its entry has no bytes and cannot be read");
    ++p.warnings;
  }
  if (to_stdout && std::fflush(stdout) != 0) return fail(std::string("cannot be written: ") + std::strerror(errno));
  os::remove_on_interrupt(u"");
  // Said on stdout, unless the package went there.
  auto say = [&](const std::string& line) {
    if (to_stdout)
      terminal::message(line + "\n");
    else
      std::printf("%s\n", line.c_str());
  };
  if (o.level == verbosity::verbose) {
    for (const std::u16string& name : p.listing.names) say(source_path(p.root, name));
  }

  if (o.level != verbosity::quiet) {
    const std::uint64_t end = r.package_size;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::string summary = "packed " + grouped(r.entries.size()) + (r.entries.size() == 1 ? " file (" : " files (") +
                          human_size(r.bytes_in) + ") into " + shown + " (" + o.format + "): " +
                          human_size(end) + ", " + percent(end, r.bytes_in) +
                          " of the files' size, in " + human_duration(seconds);
    if (!o.reuse.empty()) summary += "; " + grouped(r.reused) + " reused from " + display_arg(o.reuse);
    if (p.warnings) summary += "; " + std::to_string(p.warnings) + (p.warnings == 1 ? " warning" : " warnings");
    say(summary);
  }
  return exit_ok;
}

// --split: the prepared listing as a set of packages, each at most o.split bytes. The parts are
// written beside the set under names of their own and put in place together by the library's
// set writer (kvpak/package_set.h): whatever set or package stood there stays as it was until
// every new part is complete, and a reader never meets a mix.
int write_split(prepared& p, const std::string& output_arg, kvpak::format format, const pack_options& o,
                std::chrono::steady_clock::time_point started) {
  // Checked by the parser; no package can be larger than the default.
  const std::uint64_t limit = o.split->empty() ? default_split_size : std::min(*parse_size(*o.split), default_split_size);
  const std::vector<std::u16string>& names = p.listing.names;
  std::vector<split_file> files;
  for (std::size_t k = 0; k < names.size(); ++k) files.push_back({names[k].size(), p.checked.sizes[k]});
  const split_plan plan = plan_split(files, format, limit);
  if (plan.too_big) {
    error(source_path(p.root, names[*plan.too_big]),
          "is too large for a package of at most " + human_size(limit) + " (--split)");
    return exit_failed;
  }
  const std::filesystem::path first = os::path_of(u16_from_arg(output_arg));
  const std::string shown_set = display_arg(output_arg);
  const bool existed = os::kind_of(u16_from_arg(output_arg)) == os::kind::file;
  const std::string unchanged = existed ? " (the existing set or package is unchanged)" : "";
  kvpak::set_writer writer(first);
  const auto parts = static_cast<unsigned>(plan.starts.size());
  for (unsigned part = 0; part < parts; ++part) {
    const std::size_t begin = plan.starts[part];
    const std::size_t end = part + 1 < parts ? plan.starts[part + 1] : names.size();
    prepared part_p;
    part_p.root = p.root;
    part_p.listing.source = p.listing.source;
    part_p.index_end = kvpak::magic_size + kvpak::count_size;
    for (std::size_t k = begin; k < end; ++k) {
      part_p.listing.names.push_back(names[k]);
      part_p.checked.entries.push_back(p.checked.entries[k]);
      part_p.checked.sizes.push_back(p.checked.sizes[k]);
      part_p.checked.bytes_in += p.checked.sizes[k];
      part_p.index_end += kvpak::record_size(format, names[k].size());
    }
    if (part == 0) part_p.warnings = p.warnings;
    const std::u16string pending = os::u16_of(writer.pending_path(part));
    const std::string shown = display(os::u16_of(kvpak::set_part_path(first, part)));
    if (const int status = write_package(part_p, pending, shown, false, format, o, started); status != exit_ok) {
      error(shown_set, "the set is not written: part " + std::to_string(part + 1) + " of " + std::to_string(parts) +
                           " failed" + unchanged);
      return status;
    }
  }
  try {
    for (const auto& stale : writer.commit(parts))
      if (o.level != verbosity::quiet)
        std::printf("removed %s, a part of an earlier set\n", display(os::u16_of(stale)).c_str());
  } catch (const kvpak::error& e) {
    error(shown_set, std::string("the set cannot be put in place: ") + e.what());
    return exit_failed;
  }
  return exit_ok;
}

int run_pack(pack_options o) {
  // JSON takes the summary's place.
  if (o.json) o.level = verbosity::quiet;
  if (o.source.empty()) {
    error("pack", "the source folder is empty; name a folder");
    return exit_usage;
  }
  const std::u16string source = u16_from_arg(o.source);
  switch (os::kind_of(source)) {
    case os::kind::none: error(display_arg(o.source), "no such folder"); return exit_failed;
    case os::kind::file: error(display_arg(o.source), "is a file, not a folder"); return exit_failed;
    case os::kind::folder: break;
  }
  std::string output_arg = o.output;
  if (output_arg.empty()) {
    auto derived = default_output(o.source);
    if (!derived) {
      error(display_arg(o.source), "names no folder to call the package after; give the output with -o");
      return exit_usage;
    }
    output_arg = *derived;
  }
  // "-o -": the package goes to standard output as it is built (a build writes its bytes in
  // order, once), and everything said goes to stderr.
  const bool to_stdout = output_arg == "-";
  if (to_stdout && o.json) {
    error("pack", "--json writes to standard output; name the package with -o, not '-'");
    return exit_usage;
  }
  if (to_stdout && !o.depfile.empty()) {
    error("pack", "--depfile says what a package file is made from; name the package with -o, not '-'");
    return exit_usage;
  }
  if (to_stdout && stdout_is_terminal()) {
    error("standard output", "is a terminal; redirect it to a file or a pipe, or name the package with -o");
    return exit_usage;
  }
  const std::string shown = to_stdout ? "standard output" : display_arg(output_arg);
  const std::u16string output = to_stdout ? u"" : u16_from_arg(output_arg);
  if (!to_stdout && os::kind_of(output) == os::kind::folder) {
    error(shown, "is a folder; name the package file to write");
    return exit_failed;
  }
  const kvpak::format format = *kvpak::format_from_name(o.format);
  if (o.compression && format != kvpak::format::pak2) {
    error("pack", "--level compresses pak2 packages; " + o.format + " stores files as they are");
    return exit_usage;
  }
  if (o.compression > kvpak::highest_level())
    warning("--level " + std::to_string(o.compression),
            "this build compresses with zlib, whose highest level is " + std::to_string(kvpak::highest_level()) +
                "; packing at that level");
  int status = exit_ok;
  const auto selection = selection_from(o.choices, status);
  if (!selection) return status;

  // `--reuse OUT -o OUT` before OUT exists, as in a build's first pack, has nothing to reuse and
  // nothing to warn about: it packs as without --reuse. Another OLD that is missing is warned
  // about, as a mistyped name would be.
  if (!o.reuse.empty() && !to_stdout && os::kind_of(u16_from_arg(o.reuse)) == os::kind::none &&
      same_place(u16_from_arg(o.reuse), output))
    o.reuse.clear();
  const auto started = std::chrono::steady_clock::now();
  prepared p;
  p.root = source;
  if (p.root.back() != u'\\' && p.root.back() != u'/') p.root += u'\\';
  kvpak::build_options listing_options;
  listing_options.jobs = o.jobs;
  listing_options.hidden = o.hidden == "skip"   ? kvpak::hidden_files::skip
                           : o.hidden == "keep" ? kvpak::hidden_files::keep
                                                : kvpak::hidden_files::as_kvpack;
  try {
    p.listing = kvpak::list_folder(os::path_of(p.root), listing_options, !o.depfile.empty());
  } catch (const kvpak::error& e) {
    error(display_arg(o.source), kvpak::words_of(e));
    return exit_failed;
  }
  std::erase_if(p.listing.names, [&](const std::u16string& name) { return !selection->takes(name); });
  std::erase_if(p.listing.unlisted, [&](const kvpak::unlisted_folder& f) { return !selection->takes(f.name); });
  // A patch depends on every file it was compared with, not only on those it holds.
  std::vector<std::u16string> compared;
  std::optional<std::vector<std::u16string>> removed;
  if (!o.changes_from.empty()) {
    auto old = open_package_file(o.changes_from);
    if (!old) return exit_failed;
    const kvpak::changes found = kvpak::changes_against(old->package, os::path_of(p.root), p.listing.names, o.jobs);
    std::vector<std::u16string> changed;
    for (const std::size_t i : found.changed) changed.push_back(p.listing.names[i]);
    if (!o.depfile.empty()) compared = std::move(p.listing.names);
    p.listing.names = std::move(changed);
    removed.emplace();
    for (const std::size_t k : found.removed) {
      removed->push_back(old->entries()[k].exact_name);
      terminal::message("kvpak: removed since " + old->shown + ": " + display(removed->back()) + "\n");
    }
  }
  if (!prepare(p, output, format, o.strict, o.split.has_value(), o.jobs)) return exit_failed;
  if (o.strict && p.problems) {
    error(shown, "not written: " + std::to_string(p.problems) + (p.problems == 1 ? " file" : " files") +
                     " would be left out or could not be extracted everywhere (--strict)");
    return exit_failed;
  }
  const std::vector<std::u16string>& names = p.listing.names;
  std::optional<std::string> depfile;
  if (!o.depfile.empty()) {
    std::vector<std::string> inputs;
    for (const choice_arg& c : o.choices)
      if (c.what == choice_arg::kind::exclude_from) inputs.push_back(c.value);
    if (removed) {
      inputs.push_back(o.changes_from);
    } else {
      compared = names;
    }
    depfile = depfile_for(output_arg, p.root, p.listing.folders, compared, inputs);
    if (!depfile) return exit_failed;
  }
  if (o.dry_run) {
    for (std::size_t k = 0; k < names.size(); ++k)
      std::printf("%14s  %s\n", grouped(p.checked.sizes[k]).c_str(), display(names[k]).c_str());
    std::printf("would pack %s %s (%s) into %s (%s)\n", grouped(names.size()).c_str(),
                names.size() == 1 ? "file" : "files", human_size(p.checked.bytes_in).c_str(), shown.c_str(),
                o.format.c_str());
    return exit_ok;
  }
  if (o.split) {
    if (to_stdout) {
      error("pack", "--split writes several files; name the first with -o, not '-'");
      return exit_usage;
    }
    status = write_split(p, output_arg, format, o, started);
  } else {
    status = write_package(p, output, shown, to_stdout, format, o, started);
  }
  // Only beside the package it describes: a build that finds a depfile takes the package for made.
  if (status == exit_ok && depfile) {
    if (auto why = write_depfile(u16_from_arg(o.depfile), *depfile)) {
      error(display_arg(o.depfile), *why);
      return exit_failed;
    }
  }
  if (status == exit_ok && o.json) {
    json::value out = json::document();
    json::put_name(out, "package", u16_from_arg(output_arg));
    out["format"] = o.format;
    out["entries"] = p.checked.entries.size();
    out["bytes_in"] = p.checked.bytes_in;
    if (removed) {
      json::value names = json::value::array();
      for (const std::u16string& name : *removed) names.push_back(utf8_escaped(name));
      out["removed"] = std::move(names);
    }
    json::print(out);
  }
  return status;
}

}  // namespace

void add_pack_command(CLI::App& app, int& status) {
  auto o = std::make_shared<pack_options>();
  CLI::App* cmd = app.add_subcommand("pack", "Pack every file below a folder into one package");
  cmd->add_option("SOURCE", o->source, "The folder to pack")->required();
  cmd->add_option("-o,--output", o->output, "The package to write (default: SOURCE.dat; '-': standard output)");
  cmd->add_option("--format", o->format, "Package format: pak0 (stored), pak1 (stored, hashed names), "
                                         "pak2 (compressed, as kvpack writes)")
      ->check(CLI::IsMember({"pak0", "pak1", "pak2"}))
      ->default_str("pak2");
  add_jobs_option(*cmd, o->jobs, "Threads to build with, 1 to 256 (default: one per core); the bytes are the same for any number");
  add_verbosity(*cmd, o->level, "No progress bar and no summary; warnings and errors still show",
                "A line for every file packed, in index order");
  add_choice_options(*cmd);
  cmd->add_option("--hidden", o->hidden,
                  "skip: leave out every file and folder whose name begins with '.'; keep: pack them all "
                  "(default: as kvpack lists)")
      ->check(CLI::IsMember({"skip", "keep"}));
  cmd->add_flag("-n,--dry-run", o->dry_run, "Show what would be packed, in order, and the totals; write nothing");
  cmd->add_flag("--strict", o->strict,
                "Fail, writing nothing, when any file would be left out (unreadable, or a name equal to "
                "another ignoring case) or has a name other systems cannot hold");
  cmd->add_option("--level", o->compression,
                  "pak2: compress at level N, 1 (fastest) to 12 (smallest), with libdeflate where "
                  "kvpak has it (zlib's 1 to 9 elsewhere); without --level the bytes are kvpack's")
      ->check(CLI::Range(1, 12))
      ->type_name("N");
  cmd->add_option("--reuse", o->reuse,
                  "Take the stored bytes of entries whose content is unchanged from the package OLD "
                  "(may be OUTPUT itself) instead of compressing again; the bytes are a full pack's "
                  "(with --level, OLD's streams are taken whatever level made them)")
      ->type_name("OLD");
  cmd->add_option("--split", o->split, "Write a set of packages NAME.dat, NAME.001.dat, ... each at most SIZE "
                                       "(e.g. 700M, 2G; default 4 GiB - 1), files whole and in listing order")
      ->expected(0, 1)
      ->type_name("[SIZE]")
      ->check([](const std::string& v) { return v.empty() || parse_size(v) ? std::string() : "a size such as 700M or 2G"; });
  cmd->add_option("--depfile", o->depfile,
                  "Also write FILE, a depfile for Make and Ninja: every file packed and every folder listed "
                  "(written only with the package)")
      ->type_name("FILE");
  cmd->add_option("--changes-from", o->changes_from,
                  "Pack only the files that the package OLD lacks or holds with other bytes: a patch to mount "
                  "over OLD; names OLD holds and SOURCE does not are listed as removed")
      ->type_name("OLD");
  cmd->add_flag("--json", o->json, "Say what was packed as JSON on stdout (with --changes-from, \"removed\": "
                                   "the names of OLD that SOURCE lacks) instead of the summary");
  cmd->footer(
      "The package is written beside OUTPUT under a temporary name and renamed into place only\n"
      "when it is complete. A progress bar shows on stderr when stderr is a terminal.\n\n"
      "Patterns match the name below SOURCE with '/' between folders, ignoring ASCII case: '*'\n"
      "and '?' within a folder, '**' across folders, '[a-z]' and '[!a-z]' classes; a pattern\n"
      "also matches everything in a folder it matches. The last --exclude or --include that\n"
      "matches a file decides; when the first is an --include, only what is included is packed.\n\n"
      "Examples:\n"
      "  kvpak pack photos                      writes photos.dat (pak2)\n"
      "  kvpak pack photos -o out/p.dat --format pak0\n"
      "  kvpak pack photos --jobs 1             on one thread, compressing each file once\n"
      "  kvpak pack photos --level 6            about twice as fast, not kvpack's bytes\n"
      "  kvpak pack game --exclude '**/*.psd' --exclude build --include build/icon.png\n"
      "  kvpak pack game --hidden=skip --dry-run\n"
      "  kvpak pack game -o game.dat --reuse game.dat   repack, compressing only what changed\n"
      "  kvpak pack photos -o - | ssh host 'cat > photos.dat'\n"
      "  kvpak pack game --split 2G --format pak0       game.dat, game.001.dat, ... each at most 2 GiB\n"
      "  kvpak pack assets -o assets.dat --depfile assets.dat.d   for a build's custom command\n"
      "  kvpak pack game-1.1 --changes-from game-1.0.dat -o patch-1.1.dat   what 1.0 lacks");
  cmd->callback([o, cmd, &status] {
    o->choices = choices_in_order(*cmd);
    status = run_pack(*o);
  });
}

}  // namespace cli
