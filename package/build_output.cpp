#include "package/build_output.h"

#include <memory>
#include <system_error>

#include "package/entry_names.h"
#include "package/format_magic.h"
#include "package/formats.h"
#include "package/reuse.h"
#include "package/sources.h"
#include "kvpak/inspect.h"
#include "platform/utf16.h"
#include "stg/stream_length_error.h"

namespace kvpak::detail {
namespace {

// Thrown through the builder when on_progress asks it to stop.
struct cancel_request {};

}  // namespace

std::unique_ptr<reuse_source> start_reuse(const build_options& options) {
  if (options.reuse.empty()) return nullptr;
  // With a level of its own the package's bytes are not kvpack's anyway: any stream is taken.
  return std::make_unique<reuse_source>(options.reuse, options.format, options.level != 0);
}

std::string path_words(const std::filesystem::path& path) { return shown_name(platform_path(path)); }

std::filesystem::path build_output::temporary_file() const {
  const std::u16string& path = file_.temporary_path();
#ifdef _WIN32
  return std::wstring(path.begin(), path.end());
#else
  return platform::bytes_from_utf16(path).value_or(std::string());
#endif
}

build_output::build_output(const std::filesystem::path& output, kvpak::format format)
    : path_(platform_path(output)), shown_(path_words(output)), format_(format) {
  const DWORD kind = platform::GetFileAttributesW(path_.c_str());
  if (kind != INVALID_FILE_ATTRIBUTES && (kind & FILE_ATTRIBUTE_DIRECTORY))
    throw error(errc::invalid_argument, "'" + shown_ + "' is a folder; name the package file to write");
  if (!file_.create(path_)) {
    // The first attempt may fail only for want of the folders on the way.
    std::error_code ec;
    if (output.has_parent_path()) std::filesystem::create_directories(output.parent_path(), ec);
    if (!file_.create(path_)) {
      std::string why = system_reason(platform::GetLastError());
      throw build_error(errc::io_error, build_error::step::create,
                        "cannot create a temporary file beside '" + shown_ + "': " + why, {}, why);
    }
  }
}

build_report run_build(file_list& list, std::vector<build_settings::entry_source> sources,
                       const build_options& options, build_report report,
                       const std::function<bool(const build_settings&)>& build_into, const std::string& shown,
                       bool two_passes, std::unique_ptr<reuse_source> old) {
  build_settings settings;
  settings.jobs = options.jobs;
  settings.level = options.level;
  settings.sources = std::move(sources);
  if (!old) old = start_reuse(options);
  if (old) {
    // Its index is read while the build starts (the first question asked of it waits for that);
    // where it cannot be used, nothing is taken from it and the report says why.
    settings.known_stored = [&old](const std::u16string& name, std::span<const unsigned char> source,
                                   stored_bytes& out) { return old->stored_bytes(name, source, out); };
  }

  progress done;
  done.files_total = report.entries.size();
  done.bytes_total = report.bytes_in;
  if (options.on_progress && !options.on_progress(done)) throw error(errc::cancelled, "the build was cancelled");

  // Where the data area begins: the index's length depends only on the names.
  std::uint64_t end = magic_size + count_size;
  for (const std::u16string& name : list.names) end += record_size(options.format, name.size());
  std::size_t written = 0;
  settings.on_entry = [&](const build_event& e) {
    if (!e.opened) {
      if (written == 0 || !options.on_unread || !options.on_unread(written))
        throw build_error(errc::io_error, build_error::step::entry_unread,
                          "'" + report.entries[written] + "' could not be opened while it was being packed",
                          list.names[written]);
      report.unread.push_back(written);
    }
    end += e.stored_size;
    done.bytes_done += report.sizes[written];
    done.files_done = ++written;
    if (options.on_progress && !options.on_progress(done)) throw cancel_request();
  };

  bool built = false;
  try {
    built = build_into(settings);
  } catch (const cancel_request&) {
    throw error(errc::cancelled, "the build was cancelled");
  } catch (const tzn::stg::stream_length_error& e) {
    // The write may have failed on another of the build's threads: its reason comes with it.
    const std::string why = system_reason(e.system_error() ? e.system_error() : platform::GetLastError());
    throw build_error(errc::io_error, build_error::step::write, "'" + shown + "' cannot be written: " + why, {}, why);
  }
  if (!built) {
    // A build in two passes fails before it writes an entry only where it cannot place them all.
    const std::uint64_t next = written < report.sizes.size() ? report.sizes[written] : 0;
    const std::uint64_t most = stores_streams(options.format) ? stream_bound(next) : next;
    if ((two_passes && written == 0) || written >= report.entries.size() || end + most > most_bytes)
      throw build_error(errc::too_large, build_error::step::too_large,
                        "the stored files would not fit in 4 GiB, the most a package can describe");
    throw build_error(errc::io_error, build_error::step::entry_changed,
                      "'" + report.entries[written] + "' changed or went away while it was being packed",
                      list.names[written]);
  }
  // The old package may be the one about to be replaced, which some systems refuse while it is open.
  if (old) {
    report.reuse_refused = old->refusal();
    report.reused = old->reused();
    old->close();
  }
  report.package_size = end;
  return report;
}

build_report build_output::write(file_list& list, std::vector<build_settings::entry_source> sources,
                                 const build_options& options, build_report report,
                                 std::unique_ptr<reuse_source> old) {
  build_options as_built = options;
  as_built.format = format_;
  report = run_build(list, std::move(sources), as_built, std::move(report),
                     [&](const build_settings& settings) {
                       return build(magic_for(format_), list, file_.file(), settings);
                     },
                     shown_, false, std::move(old));
  if (!file_.finish()) {
    const std::string why = system_reason(platform::GetLastError());
    throw build_error(errc::io_error, build_error::step::write, "'" + shown_ + "' cannot be written: " + why, {}, why);
  }
  if (!file_.put_in_place()) {
    const std::string why = system_reason(platform::GetLastError());
    throw build_error(errc::io_error, build_error::step::put_in_place,
                      "'" + shown_ + "' cannot be put in place: " + why, {}, why);
  }
  report.temporary.clear();
  return report;
}

}  // namespace kvpak::detail
