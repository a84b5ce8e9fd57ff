// build_folder(): a folder listed as kvpack lists it, checked, and built on every core into a
// file that replaces the output only once complete.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "kvpak/build.h"
#include "kvpak/names.h"
#include "kvpak/pattern.h"
#include "package/build_output.h"
#include "package/entry_names.h"
#include "package/entry_table_key.h"
#include "package/file_list.h"
#include "package/formats.h"
#include "package/reporting.h"
#include "package/reuse.h"
#include "package/same_file.h"
#include "package/sources.h"
#include "package/compressor.h"
#include "platform/open_to_read.h"
#include "platform/processors.h"
#include "stg/bin_file.h"

namespace kvpak {
namespace {

using namespace detail;

hidden_names listing_of(hidden_files hidden) {
  switch (hidden) {
    case hidden_files::skip: return hidden_names::skip;
    case hidden_files::keep: return hidden_names::keep;
    case hidden_files::as_kvpack: break;
  }
  return hidden_names::as_kvpack;
}

// The selection the options' patterns make; throws for a malformed one.
name_selection selection_of(const build_options& options) {
  name_selection selection;
  for (const pattern_rule& rule : options.patterns) {
    std::string why;
    auto pattern = name_pattern::parse(std::string_view(rule.pattern), why);
    if (!pattern) throw error(errc::invalid_argument, "the pattern '" + rule.pattern + "': " + why);
    selection.add(rule.include, std::move(*pattern));
  }
  return selection;
}

// Runs fn(i) for every i below `count` on up to `jobs` threads.
template <class Fn>
void on_threads(std::size_t count, unsigned jobs, Fn fn) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) fn(i);
  };
  const auto threads = static_cast<unsigned>(std::clamp<std::size_t>(count / 64, 1, jobs));
  std::vector<std::jthread> helpers;
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
}

// The listing's root as the platform calls take it: ending in a separator.
std::u16string root_of(const std::filesystem::path& source) {
  std::u16string root = platform_path(source);
  if (!root.empty() && root.back() != u'\\' && root.back() != u'/') root += u'\\';
  return root;
}

// The folder `source`, or why it cannot be listed.
void check_source(const std::filesystem::path& source) {
  const DWORD kind = platform::GetFileAttributesW(platform_path(source).c_str());
  if (kind == INVALID_FILE_ATTRIBUTES) throw error(errc::not_found, "no folder at '" + path_words(source) + "'");
  if (!(kind & FILE_ATTRIBUTE_DIRECTORY))
    throw error(errc::invalid_argument, "'" + path_words(source) + "' is a file, not a folder");
}

unsigned jobs_of(const build_options& options) { return options.jobs ? options.jobs : platform::usable_processors(); }

folder_listing list(const std::filesystem::path& source, const build_options& options, bool with_folders) {
  check_source(source);
  const name_selection selection = selection_of(options);
  file_list found;
  found.root = root_of(source);
  folder_listing listing;
  listing.source = source;
  scan_folder(found, found.root, u"", listing_of(options.hidden), jobs_of(options),
              with_folders ? &listing.folders : nullptr);
  if (!options.patterns.empty()) {
    std::erase_if(found.names, [&](const std::u16string& name) { return !selection.takes(name); });
    std::erase_if(found.unlisted, [&](const file_list::unlisted_folder& f) { return !selection.takes(f.name); });
  }
  listing.names = std::move(found.names);
  for (const file_list::unlisted_folder& f : found.unlisted)
    listing.unlisted.push_back({f.name, system_reason(f.error)});
  return listing;
}

// Drops from the listing what must not or cannot be packed and says why in `report`, which
// also gets the names and sizes of the entries to be written. What is learnt of each file on
// its own comes first, on several threads: a source that cannot be opened would become an
// entry without bytes, which no reader can read (and which, as the first entry, makes readers
// refuse the whole package), so it is left out; names compare ignoring ASCII case; some names
// cannot be extracted everywhere. A file too large for any package ends the check.
build_report check(folder_listing& listing, const std::u16string& output, const std::u16string& temporary,
                   unsigned jobs) {
  build_report report;
  for (const unlisted_folder& f : listing.unlisted)
    report.left_out.push_back({shown_name(f.name), leave_out_reason::cannot_list, f.reason, f.name, {}});
  file_list list;
  list.root = root_of(listing.source);
  list.names = std::move(listing.names);
  std::vector<std::optional<leave_out_reason>> drop(list.names.size());
  // The output itself, when it lies in the folder and exists already: packing it would pack the
  // old package into the new one. And the file being written.
  for (const std::u16string* path : {&output, &temporary})
    if (!path->empty())
      for (const std::size_t i : positions_of_file(list, *path)) drop[i] = leave_out_reason::is_output;

  struct checked {
    std::uint64_t size = 0;
    std::optional<std::string> unopened;  // why the source cannot be opened
    std::uint32_t key = 0;                // of the name ignoring ASCII case
    std::optional<std::string> unportable;
    std::string shown;                    // the name as readers take it
  };
  const table_seed& seed = process_table_seed();
  std::vector<checked> checks(list.names.size());
  on_threads(list.names.size(), jobs, [&](std::size_t i) {
    if (drop[i]) return;
    const std::u16string path = list.root + list.names[i];
    checked& c = checks[i];
    if (!platform::probe_to_read(path.c_str(), c.size)) c.unopened = system_reason(platform::GetLastError());
    c.key = digest_name<false>(list.names[i].c_str(), seed).key;
    c.unportable = portability_problem(list.names[i]);
    c.shown = shown_name(list.names[i]);
  });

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
      if (checks[j].key == checks[i].key && names_equal(list.names[j].c_str(), list.names[i].c_str())) return j;
    }
  };
  std::vector<bool> kept(list.names.size(), false);
  report.entries.reserve(list.names.size());
  report.sizes.reserve(list.names.size());
  for (std::size_t i = 0; i < list.names.size(); ++i) {
    const std::u16string& name = list.names[i];
    checked& c = checks[i];
    auto leave_out = [&](leave_out_reason why, std::string words, std::u16string same_as = {}) {
      report.left_out.push_back({c.shown, why, std::move(words), name, std::move(same_as)});
    };
    if (drop[i]) {
      c.shown = shown_name(name);  // not made on the threads, which pass over the output
      leave_out(*drop[i], "it is the package being written");
      continue;
    }
    if (c.unopened) {
      leave_out(leave_out_reason::cannot_open, *c.unopened);
      continue;
    }
    if (c.size > most_bytes) {
      leave_out(leave_out_reason::too_large, "a package cannot hold a file of 4 GiB or more");
      break;
    }
    if (const std::size_t first = first_of(i); first != i) {
      leave_out(leave_out_reason::same_name_ignoring_case, shown_name(list.names[first]), list.names[first]);
      continue;
    }
    if (c.unportable) leave_out(leave_out_reason::unportable_name, *c.unportable);
    report.entries.push_back(std::move(c.shown));
    report.sizes.push_back(c.size);
    report.bytes_in += c.size;
    kept[i] = true;
  }
  std::size_t k = 0;
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (kept[i]) {
      if (k != i) list.names[k] = std::move(list.names[i]);
      ++k;
    }
  list.names.resize(k);
  listing.names = std::move(list.names);
  return report;
}

// A build of a listing with a file too large for any package fails before anything is written.
void refuse_too_large(const build_report& report) {
  if (!report.left_out.empty() && report.left_out.back().reason == leave_out_reason::too_large) {
    const left_out_file& f = report.left_out.back();
    throw build_error(errc::too_large, build_error::step::too_large,
                      "'" + f.name + "' is 4 GiB or larger; a package cannot hold it", f.exact_name);
  }
}

// A sink seen as the archive the builder writes through.
class sink_archive final : public tzn::stg::archive {
 public:
  explicit sink_archive(package_sink& sink) : sink_(sink) {}
  void transfer(void* data, std::uint32_t size) override { sink_.write(data, size); }
  bool is_loading() const override { return false; }

 private:
  package_sink& sink_;
};

// The file list a build takes for a checked listing.
file_list list_of(const folder_listing& listing) {
  file_list list;
  list.root = root_of(listing.source);
  list.names = listing.names;
  return list;
}

build_report write(const folder_listing& listing, build_report checked, build_output& out,
                   const build_options& options, std::unique_ptr<reuse_source> old) {
  refuse_too_large(checked);
  checked.temporary = out.temporary_file();
  if (options.on_listed && !options.on_listed(checked)) throw error(errc::cancelled, "the build was cancelled");
  file_list list = list_of(listing);
  return out.write(list, {}, options, std::move(checked), std::move(old));
}

build_report write(const folder_listing& listing, build_report checked, package_sink& sink,
                   const build_options& options) {
  refuse_too_large(checked);
  if (options.on_listed && !options.on_listed(checked)) throw error(errc::cancelled, "the build was cancelled");
  file_list list = list_of(listing);
  sink_archive archive(sink);
  return run_build(list, {}, options, std::move(checked),
                   [&](const build_settings& settings) {
                     return detail::build(detail::magic_for(options.format), list, archive, 0, settings);
                   },
                   "the sink", true);
}

build_report build(const std::filesystem::path& source, const std::filesystem::path& output,
                   const build_options& options) {
  // The old package's index is read while the folder is listed and checked.
  std::unique_ptr<reuse_source> old = start_reuse(options);
  build_output out(output, options.format);
  folder_listing listing = list(source, options, false);
  build_report report = check(listing, out.path(), out.temporary_path(), jobs_of(options));
  return write(listing, std::move(report), out, options, std::move(old));
}

build_report build(const std::filesystem::path& source, package_sink& sink, const build_options& options) {
  folder_listing listing = list(source, options, false);
  build_report report = check(listing, u"", u"", jobs_of(options));
  return write(listing, std::move(report), sink, options);
}

}  // namespace

build_report build_folder(const std::filesystem::path& source, const std::filesystem::path& output,
                          const build_options& options) {
  return build(source, output, options);
}

build_report build_folder(const std::filesystem::path& source, const std::filesystem::path& output,
                          const build_options& options, std::error_code& ec) noexcept {
  return reporting<build_report>(ec, [&] { return build(source, output, options); });
}

build_report build_folder(const std::filesystem::path& source, package_sink& sink, const build_options& options) {
  return build(source, sink, options);
}

folder_listing list_folder(const std::filesystem::path& source, const build_options& options, bool with_folders) {
  return list(source, options, with_folders);
}

build_report check_listing(folder_listing& listing, const std::filesystem::path& output,
                           const build_options& options) {
  return check(listing, output.empty() ? std::u16string() : platform_path(output), u"", jobs_of(options));
}

build_report write_listing(const folder_listing& listing, build_report checked,
                           const std::filesystem::path& output,
                           const build_options& options) {
  std::unique_ptr<reuse_source> old = start_reuse(options);
  build_output out(output, options.format);
  return write(listing, std::move(checked), out, options, std::move(old));
}

build_report write_listing(const folder_listing& listing, build_report checked, package_sink& sink,
                           const build_options& options) {
  return write(listing, std::move(checked), sink, options);
}

std::string system_error_words(std::uint32_t code) { return system_reason(code); }

unsigned highest_level() noexcept { return compressor::highest_level(); }

}  // namespace kvpak
