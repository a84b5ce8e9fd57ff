// kvpak pack SOURCE [-o OUTPUT|-] [--format pak0|pak1|pak2] [--jobs N] [-q|-v]
//            [--exclude P] [--include P] [--exclude-from FILE] [--hidden=skip|keep]
//            [--dry-run] [--strict] [--reuse OLD] [--split [SIZE]] [--depfile FILE]
//            [--changes-from OLD] [--json]
//
// Lists SOURCE as kvpack does and builds the package with the same builder, so that pak2
// packages of one tree are the same bytes from either tool. Unlike kvpack it says what it
// does: warnings for files a user would not expect to lose (errors with --strict), a progress
// bar on a terminal, and a summary. Patterns and --hidden choose what is listed; --reuse takes
// unchanged entries' stored bytes from an earlier package (reuse.h). The package is written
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
#include <future>
#include <memory>
#include <optional>

#include <kvpak/inspect.h>
#include <kvpak/names.h>

#include "cli/commands.h"
#include "cli/depfile.h"
#include "cli/name_rules.h"
#include "cli/options.h"
#include "cli/os.h"
#include "cli/pack_build.h"
#include "cli/pack_split.h"
#include <kvpak/package_set.h>
#include "cli/pattern_args.h"
#include "cli/progress.h"
#include "cli/in_order.h"
#include "cli/json.h"
#include "cli/package_file.h"
#include "cli/index_checks.h"
#include "cli/report.h"
#include "cli/terminal.h"
#include "cli/text.h"
#include "cli/units.h"
#include "package/entry_table_key.h"
#include <kvpak/changes.h>
#include "package/kvpak.h"
#include "package/compressor.h"
#include "stg/replacement_file.h"
#include "platform/open_to_read.h"
#include "stg/stream_length_error.h"
#include "package/same_file.h"
#include "package/reuse.h"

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

// Package bytes for standard output. A build writes each byte once, in order, so the output
// need not be able to seek.
class stdout_archive final : public tzn::stg::archive {
 public:
  void transfer(void* data, std::uint32_t size) override {
    if (size > 0 && std::fwrite(data, 1, size, stdout) != size) {
      failure = std::strerror(errno);
      throw tzn::stg::stream_length_error();
    }
  }
  bool is_loading() const override { return false; }
  std::string failure;  // why a write failed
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
std::string source_path(const file_list& list, const std::u16string& name) {
  std::u16string path = list.root + name;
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
  std::vector<std::size_t> entries;   // indices into list.names of the names that get entries
  std::vector<std::uint64_t> sizes;   // their sources' sizes
  std::uint64_t index_end = 0;        // 32 + the index's length
  std::uint64_t bytes_in = 0;
  unsigned warnings = 0;
  unsigned problems = 0;  // files left out or unportable: errors under --strict
};

// Drops from the listing what must not or cannot be packed, warns about what a user would not
// expect to lose (with `strict`, reports it as an error), and works out the index. False
// (after reporting why) when the package cannot be built at all.
bool prepare(file_list& list, const std::u16string& output, kvpak::format format, bool strict, bool split,
             unsigned jobs, prepared& out) {
  // A file left out or a name other systems cannot hold: a warning, or under --strict an error.
  auto problem = [&](const std::string& subject, const std::string& cause, const std::string& outcome) {
    ++out.problems;
    if (strict) return error(subject, cause);
    warning(subject, cause + outcome);
    ++out.warnings;
  };
  // A folder the listing could not read: its files would be missing without a word.
  for (const auto& folder : list.unlisted)
    problem(source_path(list, folder.name), "cannot be listed (" + os::error_text(folder.error) + ")",
            "; the files in it are left out");
  // The output itself, when it lies in the folder and exists already: packing it would pack the
  // old package into the new one.
  std::vector<bool> drop(list.names.size(), false);
  for (const std::size_t i : kvpak::detail::positions_of_file(list, output)) {
    drop[i] = true;
    warning(source_path(list, list.names[i]), "is the output itself; it is not packed");
    ++out.warnings;
  }

  // What is learnt of each file on its own, on several threads: a source that cannot be opened
  // would become an entry without bytes, which no reader can read (and which, as the first
  // entry, makes readers refuse the whole package), so it is left out; names compare ignoring
  // ASCII case; some names cannot be extracted everywhere.
  struct checked {
    std::uint64_t size = 0;
    std::optional<std::string> unopened;  // why the source cannot be opened
    std::uint32_t key = 0;                // of the name ignoring ASCII case
    std::optional<std::string> unportable;
  };
  const kvpak::detail::table_seed& seed = kvpak::detail::process_table_seed();
  std::vector<checked> checks(list.names.size());
  in_order_work w;
  w.count = list.names.size();
  w.work = [&](unsigned, std::size_t i) {
    if (drop[i]) return;
    const std::u16string path = list.root + list.names[i];
    checked& c = checks[i];
    if (!platform::probe_to_read(path.c_str(), c.size)) c.unopened = os::last_error_text();
    c.key = kvpak::detail::digest_name<false>(list.names[i].c_str(), seed).key;
    c.unportable = kvpak::portability_problem(list.names[i]);
  };
  run_in_order(w, jobs);

  // Then, in order: the builder keeps the first of equal names. They are found in a table of
  // positions filed by the keys made above, the names compared only where keys are equal.
  std::size_t slot_count = 8;
  while (slot_count < 2 * list.names.size()) slot_count *= 2;
  constexpr std::size_t free_slot = SIZE_MAX;
  std::vector<std::size_t> slots(slot_count, free_slot);
  auto first_of = [&](std::size_t i) {
    for (std::size_t s = checks[i].key & (slot_count - 1);; s = (s + 1) & (slot_count - 1)) {
      const std::size_t j = slots[s];
      if (j == free_slot) return slots[s] = i;
      if (checks[j].key == checks[i].key && kvpak::detail::names_equal(list.names[j].c_str(), list.names[i].c_str()))
        return j;
    }
  };
  std::uint64_t index_length = kvpak::count_size;
  for (std::size_t i = 0; i < list.names.size(); ++i) {
    if (drop[i]) continue;
    checked& c = checks[i];
    if (c.unopened) {
      problem(source_path(list, list.names[i]), "cannot be opened (" + *c.unopened + ")",
              "; it is left out of the package");
      drop[i] = true;
      continue;
    }
    if (c.size > format_limit) {
      error(source_path(list, list.names[i]), "is 4 GiB or larger; a package cannot hold it");
      return false;
    }
    const std::u16string& name = list.names[i];
    if (const std::size_t first = first_of(i); first != i) {
      const std::string first_name = display(list.names[first]);
      problem(source_path(list, name), "has the same name as '" + first_name + "' ignoring case",
              "; only '" + first_name + "' is packed");
      continue;
    }
    if (c.unportable) problem(source_path(list, name), *c.unportable, "");
    out.entries.push_back(i);
    out.sizes.push_back(c.size);
    out.bytes_in += c.size;
    index_length += kvpak::record_size(format, name.size());
  }
  out.index_end = kvpak::magic_size + index_length;

  std::vector<std::u16string> kept;
  for (std::size_t i = 0; i < list.names.size(); ++i)
    if (!drop[i]) kept.push_back(std::move(list.names[i]));
  list.names = std::move(kept);
  // Indices into the shortened listing.
  std::size_t next = 0;
  for (std::size_t i = 0, j = 0; i < drop.size(); ++i) {
    if (drop[i]) continue;
    if (next < out.entries.size() && out.entries[next] == i) out.entries[next++] = j;
    ++j;
  }

  // Stored as they are, the bytes' total is known now; compressed, only once measured.
  if (!split && format != kvpak::format::pak2 && out.index_end + out.bytes_in > format_limit + 1) {
    error(source_path(list, u""), "holds " + human_size(out.bytes_in) +
                                  ", more than a package can hold (its positions end at 4 GiB)");
    return false;
  }
  return true;
}

// Why a build that returned false stopped, when it wrote `done` entries: it could not place
// the entries within 4 GiB (`beyond_4gib`), or the first entry not written changed since it
// was measured (its stored bytes no longer have the length its place was given).
std::string why_build_failed(std::size_t done, bool beyond_4gib, const file_list& list, const prepared& p) {
  if (beyond_4gib) return "the stored files would not fit in 4 GiB, the most a package can describe";
  if (done >= p.entries.size()) return "the build stopped early";
  return "'" + source_path(list, list.names[p.entries[done]]) + "' changed or went away while it was being packed";
}

// Whether the stored bytes of a source of `size` bytes may reach beyond 4 GiB from `end` on.
bool may_pass_4gib(std::uint64_t end, std::uint64_t size, kvpak::format format) {
  return end + (kvpak::stores_streams(format) ? kvpak::stream_bound(size) : size) > format_limit;
}

// The package that --reuse names, opened; null without --reuse.
std::unique_ptr<kvpak::detail::reuse_source> open_reuse(const pack_options& o, kvpak::format format) {
  // With a level of its own the package's bytes are not kvpack's anyway: any stream is taken.
  return o.reuse.empty() ? nullptr
                         : std::make_unique<kvpak::detail::reuse_source>(os::path_of(u16_from_arg(o.reuse)), format,
                                                                          o.compression != 0);
}

// Writes the package of `list` (prepared) to `output` through a temporary file beside it, or to
// standard output, and says so unless quiet.
int write_package(file_list& list, prepared& p, const std::u16string& output, const std::string& shown,
                  bool to_stdout, kvpak::format format, const pack_options& o,
                  std::chrono::steady_clock::time_point started, std::unique_ptr<kvpak::detail::reuse_source> old) {
  decltype(kvpak::detail::build_settings::known_stored) known_stored;
  if (old) {
    if (!old->refusal().empty()) warning(display_arg(o.reuse), old->refusal() + "; nothing is reused from it");
    known_stored = [&old](const std::u16string& name, std::span<const unsigned char> source, kvpak::stored_bytes& out) {
      return old->stored_bytes(name, source, out);
    };
  }

  if (const auto cut = output.find_last_of(u"/\\"); cut != std::u16string::npos && cut > 0) {
    if (auto why = os::make_folders(output.substr(0, cut))) {
      error(shown, "its folder cannot be created: " + *why);
      return exit_failed;
    }
  }
  tzn::stg::replacement_file out;
  stdout_archive to_stdout_archive;
  if (!to_stdout) {
    if (!out.create(output)) {
      error(shown, "cannot create a temporary file beside it: " + os::last_error_text());
      return exit_failed;
    }
    os::remove_on_interrupt(out.temporary_path());
  }
  const bool existed = !to_stdout && os::kind_of(output) == os::kind::file;
  auto discard = [&](const std::string& cause) {
    if (old) old->close();
    if (!to_stdout) {
      out.discard();
      os::remove_on_interrupt(u"");
    }
    error(shown, cause + (existed ? " (the existing package is unchanged)" : ""));
    return exit_failed;
  };

  // Into a file the package is written in one pass, each entry as soon as it is made; into a
  // pipe, which cannot seek back to the index, in two.
  pack_progress progress(p.sizes, to_stdout && format == kvpak::format::pak2);
  if (!to_stdout) progress.entries_written(0);
  if (o.level != verbosity::quiet && stderr_is_terminal()) progress.start();
  std::vector<bool> opened;  // of each entry written, in index order
  std::uint64_t end = p.index_end;
  kvpak::detail::build_settings options;
  options.jobs = o.jobs;
  options.level = o.compression;
  options.known_stored = std::move(known_stored);
  options.on_entry = [&](const kvpak::detail::build_event& e) {
    opened.push_back(e.opened);
    end += e.stored_size;
    if (!to_stdout) progress.entries_written(opened.size());
  };
  observed_writer writer(to_stdout_archive, p.index_end, progress);
  bool built = false;
  std::string failure;
  try {
    const auto builder = make_builder(format, std::move(options));
    built = to_stdout ? builder->build(list, writer) : builder->build(list, out.file());
    // A build into a pipe places every entry before it writes the index; one into a file
    // places each as it writes it.
    const std::size_t done = opened.size();
    const bool beyond_4gib = to_stdout ? !writer.index()
                                       : done < p.entries.size() && may_pass_4gib(end, p.sizes[done], format);
    if (!built) failure = "cannot be built: " + why_build_failed(done, beyond_4gib, list, p);
  } catch (const tzn::stg::stream_length_error& e) {
    // The write may have failed on another of the build's threads: its reason comes with it.
    failure = "cannot be written: " + (to_stdout ? to_stdout_archive.failure
                                       : e.system_error() ? os::error_text(e.system_error())
                                                          : os::last_error_text());
  } catch (const std::bad_alloc&) {
    failure = "cannot be built: out of memory";
  } catch (const std::exception& e) {
    failure = std::string("cannot be built: ") + e.what();
  }
  progress.stop();
  if (!built) return discard(failure);

  // Files that vanished between the checks above and the build have entries without bytes.
  for (std::size_t k = 0; k < opened.size(); ++k) {
    if (opened[k]) continue;
    const std::string name = source_path(list, list.names[p.entries[k]]);
    if (k == 0 || o.strict) return discard("cannot be built: '" + name + "' could not be opened while it was being packed");
    warning(name, "could not be opened while it was being packed; its entry has no bytes and cannot be read");
    ++p.warnings;
  }

  // OLD may be the package about to be replaced, which some systems refuse while it is open.
  const std::size_t reused = old ? old->reused() : 0;
  if (to_stdout) {
    if (old) old->close();
    if (std::fflush(stdout) != 0) return discard(std::string("cannot be written: ") + std::strerror(errno));
  } else {
    if (!out.finish()) return discard("cannot be written: " + os::last_error_text());
    if (old) old->close();
    if (!out.put_in_place()) return discard("cannot be put in place: " + os::last_error_text());
    os::remove_on_interrupt(u"");
  }
  // Said on stdout, unless the package went there.
  auto say = [&](const std::string& line) {
    if (to_stdout)
      terminal::message(line + "\n");
    else
      std::printf("%s\n", line.c_str());
  };
  if (o.level == verbosity::verbose) {
    for (std::size_t k = 0; k < opened.size(); ++k) say(source_path(list, list.names[p.entries[k]]));
  }

  if (o.level != verbosity::quiet) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::string summary = "packed " + grouped(p.entries.size()) + (p.entries.size() == 1 ? " file (" : " files (") +
                          human_size(p.bytes_in) + ") into " + shown + " (" + o.format + "): " +
                          human_size(end) + ", " + percent(end, p.bytes_in) +
                          " of the files' size, in " + human_duration(seconds);
    if (old) summary += "; " + grouped(reused) + " reused from " + display_arg(o.reuse);
    if (p.warnings) summary += "; " + std::to_string(p.warnings) + (p.warnings == 1 ? " warning" : " warnings");
    say(summary);
  }
  return exit_ok;
}

// --split: the prepared listing as a set of packages, each at most o.split bytes. The parts are
// written beside the set under names of their own and put in place together by the library's
// set writer (kvpak/package_set.h): whatever set or package stood there stays as it was until
// every new part is complete, and a reader never meets a mix.
int write_split(file_list& list, prepared& p, const std::string& output_arg, kvpak::format format,
                const pack_options& o, std::chrono::steady_clock::time_point started) {
  // Checked by the parser; no package can be larger than the default.
  const std::uint64_t limit = o.split->empty() ? default_split_size : std::min(*parse_size(*o.split), default_split_size);
  std::vector<split_file> files;
  for (std::size_t k = 0; k < p.entries.size(); ++k) files.push_back({list.names[p.entries[k]].size(), p.sizes[k]});
  const split_plan plan = plan_split(files, format, limit);
  if (plan.too_big) {
    error(source_path(list, list.names[p.entries[*plan.too_big]]),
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
    const std::size_t end = part + 1 < parts ? plan.starts[part + 1] : p.entries.size();
    // Only the names that get entries: a name equal to an earlier one ignoring case must not
    // come back in a later part, where it would win over the first.
    file_list part_list = list;
    part_list.names.clear();
    prepared part_p;
    part_p.index_end = kvpak::magic_size + kvpak::count_size;
    for (std::size_t k = begin; k < end; ++k) {
      part_p.entries.push_back(part_list.names.size());
      part_list.names.push_back(list.names[p.entries[k]]);
      part_p.sizes.push_back(p.sizes[k]);
      part_p.bytes_in += p.sizes[k];
      part_p.index_end += kvpak::record_size(format, part_list.names.back().size());
    }
    if (part == 0) part_p.warnings = p.warnings;
    const std::u16string pending = os::u16_of(writer.pending_path(part));
    const std::string shown = display(os::u16_of(kvpak::set_part_path(first, part)));
    if (const int status = write_package(part_list, part_p, pending, shown, false, format, o, started, open_reuse(o, format));
        status != exit_ok) {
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
  if (o.compression > kvpak::detail::compressor::highest_level())
    warning("--level " + std::to_string(o.compression),
            "this build compresses with zlib, whose highest level is " +
                std::to_string(kvpak::detail::compressor::highest_level()) + "; packing at that level");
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
  // Reading and checking OLD's index takes as long as listing a large tree: both at once. (A
  // set is written package by package, each reusing from OLD as it stands then.)
  std::future<std::unique_ptr<kvpak::detail::reuse_source>> opening;
  if (!o.reuse.empty() && !o.dry_run && !o.split) opening = std::async(std::launch::async, open_reuse, std::cref(o), format);
  // The listing as file_list's constructor makes it, also naming the folders for a depfile.
  file_list list(u"");
  list.root = source;
  if (list.root.back() != u'\\' && list.root.back() != u'/') list.root += u'\\';
  std::vector<std::u16string> folders;
  kvpak::detail::scan_folder(list, list.root, u"",
                             o.hidden == "skip"   ? hidden_names::skip
                             : o.hidden == "keep" ? hidden_names::keep
                                                  : hidden_names::as_kvpack,
                             o.jobs, o.depfile.empty() ? nullptr : &folders);
  std::erase_if(list.names, [&](const std::u16string& name) { return !selection->takes(name); });
  std::erase_if(list.unlisted, [&](const file_list::unlisted_folder& f) { return !selection->takes(f.name); });
  // A patch depends on every file it was compared with, not only on those it holds.
  std::vector<std::u16string> compared;
  std::optional<std::vector<std::u16string>> removed;
  if (!o.changes_from.empty()) {
    auto old = open_package_file(o.changes_from);
    if (!old) return exit_failed;
    const kvpak::changes found = kvpak::changes_against(old->package, os::path_of(list.root), list.names, o.jobs);
    std::vector<std::u16string> changed;
    for (const std::size_t i : found.changed) changed.push_back(list.names[i]);
    if (!o.depfile.empty()) compared = std::move(list.names);
    list.names = std::move(changed);
    removed.emplace();
    for (const std::size_t k : found.removed) {
      removed->push_back(old->entries()[k].exact_name);
      terminal::message("kvpak: removed since " + old->shown + ": " + display(removed->back()) + "\n");
    }
  }
  prepared p;
  if (!prepare(list, output, format, o.strict, o.split.has_value(), o.jobs, p)) return exit_failed;
  if (o.strict && p.problems) {
    error(shown, "not written: " + std::to_string(p.problems) + (p.problems == 1 ? " file" : " files") +
                     " would be left out or could not be extracted everywhere (--strict)");
    return exit_failed;
  }
  std::optional<std::string> depfile;
  if (!o.depfile.empty()) {
    std::vector<std::string> inputs;
    for (const choice_arg& c : o.choices)
      if (c.what == choice_arg::kind::exclude_from) inputs.push_back(c.value);
    if (removed) {
      inputs.push_back(o.changes_from);
    } else {
      for (const std::size_t i : p.entries) compared.push_back(list.names[i]);
    }
    depfile = depfile_for(output_arg, list.root, folders, compared, inputs);
    if (!depfile) return exit_failed;
  }
  if (o.dry_run) {
    for (std::size_t k = 0; k < p.entries.size(); ++k)
      std::printf("%14s  %s\n", grouped(p.sizes[k]).c_str(), display(list.names[p.entries[k]]).c_str());
    std::printf("would pack %s %s (%s) into %s (%s)\n", grouped(p.entries.size()).c_str(),
                p.entries.size() == 1 ? "file" : "files", human_size(p.bytes_in).c_str(), shown.c_str(),
                o.format.c_str());
    return exit_ok;
  }
  if (o.split) {
    if (to_stdout) {
      error("pack", "--split writes several files; name the first with -o, not '-'");
      return exit_usage;
    }
    status = write_split(list, p, output_arg, format, o, started);
  } else {
    status = write_package(list, p, output, shown, to_stdout, format, o, started,
                           opening.valid() ? opening.get() : nullptr);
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
    out["entries"] = p.entries.size();
    out["bytes_in"] = p.bytes_in;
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
