/// @file
/// Making packages: a whole folder with build_folder(), or entries one by one with
/// package_writer.
///
///     kvpak::build_options options;                  // pak2, on every processor
///     options.exclude("**/*.psd");
///     kvpak::build_report r = kvpak::build_folder("assets", "assets.dat", options);
///
///     kvpak::package_writer w("patch.dat");
///     w.add("maps/start.map", std::filesystem::path("work/start.map"));
///     w.add("version.txt", text.data(), text.size());
///     w.finish();
///
/// A package is written under a temporary name beside its output and renamed over it only when
/// complete: a failure, a cancel, or a writer dropped without finish() leaves no new file, and
/// whatever stood at the output path stays as it was.
///
/// Every call that can fail throws kvpak::error, or has a form that takes a std::error_code&
/// and reports through it instead.
#ifndef KVPAK_BUILD_H
#define KVPAK_BUILD_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <kvpak/entry.h>
#include <kvpak/error.h>

namespace kvpak {

/// Which hidden files a folder build takes. A hidden name begins with '.' (on Windows also:
/// the file or folder has the hidden attribute).
enum class hidden_files {
  /// As `kvpack` lists: hidden files are left out and hidden folders are walked, except that a
  /// run of hidden names at the start of a folder's listing is passed over whole.
  as_kvpack,
  skip,  ///< no hidden file, and nothing below a hidden folder
  keep,  ///< every file, hidden or not
};

/// How far a build has come. Bytes are the sources' bytes, before they are stored.
struct progress {
  std::uint64_t files_done = 0;   ///< entries written so far
  std::uint64_t files_total = 0;  ///< entries the package will hold
  std::uint64_t bytes_done = 0;   ///< the written entries' source bytes
  std::uint64_t bytes_total = 0;  ///< all the entries' source bytes
};

/// One pattern of a folder build's selection (see build_options::patterns).
struct pattern_rule {
  bool include = false;  ///< false: files it matches are left out; true: they are taken
  std::string pattern;  ///< in the form of name_pattern (pattern.h)
};

/// Why a file of the folder has no entry of its own, or why it may not travel well.
enum class leave_out_reason {
  same_name_ignoring_case,  ///< another file has the same name but for ASCII case; the first is packed
  cannot_open,              ///< the file cannot be opened
  is_output,                ///< it is the package being written (or the one it replaces)
  unportable_name,          ///< packed, but Windows or POSIX systems cannot hold its name
  cannot_list,              ///< a folder that cannot be listed: the files in it are missing
  too_large,                ///< 4 GiB or larger: no package can hold it, and a build with it fails
};

/// A file that build_folder() left out, or packed with a name that cannot be a file name
/// everywhere (reason unportable_name: the only one that is still packed).
struct left_out_file {
  std::string name;  ///< below the folder: UTF-8, '/' between folders
  leave_out_reason reason = leave_out_reason::cannot_open;  ///< why
  std::string detail;  ///< in words: the system's reason, or the name it clashes with
  /// The name exactly as listed (UTF-16, '\' between folders), for names UTF-8 cannot carry.
  std::u16string exact_name;
  /// same_name_ignoring_case: the exact name of the earlier file that is packed.
  std::u16string same_as;
};

/// What a build wrote.
struct build_report {
  /// The entries in index order: names as readers take them (UTF-8, '/' between folders).
  std::vector<std::string> entries;
  /// Their sources' sizes, in the same order.
  std::vector<std::uint64_t> sizes;
  /// Every folder that could not be listed (leave_out_reason::cannot_list) and then every file
  /// left out, and every packed file whose name is not portable, in listing order.
  std::vector<left_out_file> left_out;
  std::uint64_t bytes_in = 0;      ///< the sources' bytes
  std::uint64_t package_size = 0;  ///< the package's bytes
  std::size_t reused = 0;          ///< entries taken over from build_options::reuse
  /// Why build_options::reuse was not used, in words that complete "<the old package>: ...",
  /// or empty.
  std::string reuse_refused;
  /// The entries written without bytes because their files could not be opened by then (see
  /// build_options::on_unread), in index order.
  std::vector<std::size_t> unread;
  /// The file being written beside the output, until it is put in place (empty for a sink).
  std::filesystem::path temporary;
};

/// What to build and how.
struct build_options {
  kvpak::format format = kvpak::format::pak2;  ///< the package's format
  /// Threads to build with; 0: one for each processor the process may use. The bytes are the
  /// same for any number.
  unsigned jobs = 0;
  /// pak2: 0 makes every stream as `kvpack` does (zlib's default level, kvpack's bytes); 1
  /// (fastest) to 12 (smallest) choose another trade, with libdeflate where the library has
  /// it, else zlib's 1 to 9 (a higher level means 9).
  unsigned level = 0;

  /// build_folder(): patterns over the names below the folder, with '/' between folders,
  /// ASCII letters matching either case. '*' and '?' match within a folder, '**' across
  /// folders, "[a-z]" and "[!a-z]" are classes; a pattern with wildcards and no '/' matches the
  /// last component at any depth ("*.psd"), one with a '/' is anchored at the top (pattern.h
  /// has the whole form); a pattern also matches everything in a folder
  /// it matches, and one ending in '/' matches folders only. The last rule that matches a file
  /// decides; a file that none matches is taken, unless the first rule is an include (then
  /// only what is included is taken). A malformed pattern makes the build fail with
  /// errc::invalid_argument before anything is written.
  std::vector<pattern_rule> patterns;
  /// Appends an exclude rule; returns *this, so that calls can be chained.
  build_options& exclude(std::string pattern) {
    patterns.push_back({false, std::move(pattern)});
    return *this;
  }
  /// Appends an include rule.
  build_options& include(std::string pattern) {
    patterns.push_back({true, std::move(pattern)});
    return *this;
  }
  /// build_folder(): which hidden files are taken.
  hidden_files hidden = hidden_files::as_kvpack;

  /// An earlier package of the same format (may be the output itself): an entry whose name a
  /// file has and whose stored bytes restore to exactly that file's bytes is taken over
  /// instead of being compressed again. The package is the one a full build writes. A
  /// package that cannot be read, or is of another format, is reported and not used.
  std::filesystem::path reuse;

  /// Called from the build's threads, one call at a time, as entries are written; false
  /// cancels the build (errc::cancelled): nothing is written at the output.
  std::function<bool(const progress&)> on_progress;

  /// build_folder(): called once the folder is listed and checked, before any entry is
  /// written, with the report as it stands: the entries to be written with their sizes, and
  /// what is left out. False stops the build (errc::cancelled), writing nothing.
  std::function<bool(const build_report&)> on_listed;

  /// Called, one call at a time, when the file of entry `entry` (an index into
  /// build_report::entries) cannot be opened as its bytes are written: it went away or became
  /// unreadable after the folder was listed. True writes the entry without bytes (readers
  /// cannot read it; build_report::unread lists it); false, or no function, fails the build
  /// (build_error::step::entry_unread). Never asked about the first entry: readers refuse a
  /// package whose first entry has no bytes.
  std::function<bool(std::size_t entry)> on_unread;
};

/// What a build that fails throws: a kvpak::error that also says which step failed, which
/// listed file it concerns and the system's words, so that a program can say it in its own.
class build_error : public error {
 public:
  /// The step that failed.
  enum class step {
    create,         ///< no temporary file could be made beside the output (code() io_error)
    too_large,      ///< a file, or the whole, does not fit below 4 GiB (code() too_large)
    entry_changed,  ///< a file changed or went away after it was measured (code() io_error)
    entry_unread,   ///< a file could not be opened when its bytes were written (code() io_error)
    write,          ///< the package's bytes could not be written (code() io_error)
    put_in_place,   ///< the complete package could not take the output's place (code() io_error)
  };
  /// `message` is what() says; `file` the listed name concerned (UTF-16, '\' between
  /// folders, or empty); `reason` the system's words (or empty).
  build_error(errc code, step failed, const std::string& message, std::u16string file = {}, std::string reason = {})
      : error(code, message), failed_(failed), file_(std::move(file)), reason_(std::move(reason)) {}
  /// The step that failed.
  step failed() const noexcept { return failed_; }
  /// The listed file it concerns, exactly as listed, or empty.
  const std::u16string& file() const noexcept { return file_; }
  /// The system's words for the cause (create, write, put_in_place), or empty.
  const std::string& reason() const noexcept { return reason_; }

 private:
  step failed_;
  std::u16string file_;
  std::string reason_;
};

/// The words the library's messages give for a system error `code`: a Windows error code as
/// GetLastError() gives it (on POSIX the library's file calls report errno values as the same
/// codes), so that a program's own messages about files say what the library's say.
std::string system_error_words(std::uint32_t code);

/// The highest compression level this build of the library tells apart (build_options::level):
/// 12 where it has libdeflate, else zlib's 9.
unsigned highest_level() noexcept;

/// Where a package goes when it is not a file of its own: a pipe, a socket, memory. Its bytes
/// come in order, each once; write() throws to stop the build.
class package_sink {
 public:
  virtual ~package_sink() = default;
  /// Takes the next `size` bytes of the package.
  virtual void write(const void* data, std::size_t size) = 0;
};

/// A folder that could not be listed: its files are missing from the listing.
struct unlisted_folder {
  std::u16string name;  ///< below the listed folder, exactly (UTF-16, '\' between folders)
  std::string reason;   ///< the system's words
};

/// The files below a folder in the order build_folder() packs them: the first step of a folder
/// build, for a program that reports on the listing, or narrows it, before anything is written.
struct folder_listing {
  std::filesystem::path source;  ///< the folder listed
  /// The files' names below it, exactly (UTF-16, '\' between folders), in listing order. A
  /// program may remove names; the ones it keeps must stay in this order.
  std::vector<std::u16string> names;
  /// The folders that could not be listed, in the order of the walk.
  std::vector<unlisted_folder> unlisted;
  /// With list_folder(..., true): every folder walked, named as the files are and ending in
  /// '\', the listed folder itself first (as ""). A file added to, removed from or renamed in
  /// one of them changes that folder.
  std::vector<std::u16string> folders;
};

/// Lists `source` as build_folder() does, with the options' hidden files and patterns (which
/// also select among the folders that could not be listed), and nothing else: no file is
/// opened. With `with_folders`, also names every folder walked. Throws kvpak::error as
/// build_folder() does for the folder and the patterns.
folder_listing list_folder(const std::filesystem::path& source, const build_options& options,
                           bool with_folders = false);

/// Checks `listing` as build_folder() checks a folder, on the options' threads, and leaves in
/// listing.names only the files that get entries. Each file is looked at (its size, and whether
/// it can be read), not read; what is left out is reported with its reason: the folders that could not be listed first, then the files in
/// listing order, among them `output` when it lies in the folder (an empty path: none). A file
/// of 4 GiB or more ends the check (leave_out_reason::too_large, the report's last); a build of
/// such a listing fails. Writes nothing.
build_report check_listing(folder_listing& listing, const std::filesystem::path& output,
                           const build_options& options);

/// Builds the package of a checked listing (check_listing() made `checked` from it) into
/// `output`, as build_folder() does after its check; options.on_listed is called with the
/// report, its temporary file named, before any entry is written. Throws build_error for the
/// steps it names, else kvpak::error (errc::cancelled).
build_report write_listing(const folder_listing& listing, build_report checked,
                           const std::filesystem::path& output,
                           const build_options& options);
/// The same package into `sink` (see build_folder() into a sink).
build_report write_listing(const folder_listing& listing, build_report checked, package_sink& sink,
                           const build_options& options);

/// Packs every file below `source` into the package `output`, listing the folder exactly as
/// `kvpack` does (depth first, each folder's names in the same order on every machine); with
/// the default options the package is `kvpack`'s, byte for byte. Files that cannot be opened,
/// and later files whose names equal earlier ones but for ASCII case, are left out and
/// reported. Missing folders on the way to `output` are made.
///
/// Throws kvpak::error: errc::not_found (no folder at `source`), errc::invalid_argument (a
/// malformed pattern, or `output` is a folder), errc::too_large (a file of 4 GiB or more, or
/// more than a package can place below 4 GiB), errc::io_error (the package cannot be written),
/// errc::cancelled (on_progress said false); a failure of the build itself (the temporary file,
/// a file that changed, the package's bytes) as a build_error, which names the step.
build_report build_folder(const std::filesystem::path& source, const std::filesystem::path& output,
                          const build_options& options = {});
/// The same, reporting a failure through `ec` (and returning an empty report).
build_report build_folder(const std::filesystem::path& source, const std::filesystem::path& output,
                          const build_options& options, std::error_code& ec) noexcept;
/// The same package into `sink`. It cannot seek, so every file is measured (for pak2:
/// compressed) before the index is written, and compressed again when its bytes are written
/// unless it fits the memory kept between the two passes. What the sink received before a
/// failure is its own to discard.
build_report build_folder(const std::filesystem::path& source, package_sink& sink, const build_options& options = {});

/// Writes a package entry by entry: the entries are stored in the order they were added, with
/// the bytes the format's builder gives for those names and contents. Nothing appears at the
/// output until finish() succeeds. One thread at a time; movable.
class package_writer {
 public:
  /// Prepares to write `output` with `options.format` (the folder options are not used here).
  /// Throws kvpak::error: errc::io_error when no temporary file can be made beside `output`.
  explicit package_writer(const std::filesystem::path& output, const build_options& options = {});
  /// The same; on failure sets `ec`, and every later call fails.
  package_writer(const std::filesystem::path& output, const build_options& options, std::error_code& ec) noexcept;
  package_writer(package_writer&&) noexcept;  ///< every call on the writer moved from fails
  package_writer& operator=(package_writer&&) noexcept;  ///< drops this writer's unfinished package first
  /// Without a finished package, removes what was written: the output is left as it was.
  ~package_writer();

  /// Adds the file at `file` as the entry `name` (UTF-8, '/' between folders; stored with
  /// '\'). The file is read when finish() writes it. Throws kvpak::error:
  /// errc::invalid_argument for an empty name or one holding a NUL character, errc::name_taken
  /// when an entry added before has the same name but for ASCII case.
  void add(std::string_view name, const std::filesystem::path& file);
  /// The same, reporting a failure through `ec` instead of throwing.
  void add(std::string_view name, const std::filesystem::path& file, std::error_code& ec) noexcept;
  /// Adds `size` bytes at `data` as the entry `name`; they are copied.
  void add(std::string_view name, const void* data, std::size_t size);
  /// The same, reporting a failure through `ec` instead of throwing.
  void add(std::string_view name, const void* data, std::size_t size, std::error_code& ec) noexcept;

  /// Writes the package and puts it in place. Throws kvpak::error: errc::not_found or
  /// errc::io_error (an added file cannot be read, or the package cannot be written),
  /// errc::too_large (more than a package can place below 4 GiB), errc::cancelled. After a
  /// failure the writer is spent: nothing is at the output, and further calls fail.
  build_report finish();
  /// The same, reporting a failure through `ec` (and returning an empty report) instead of throwing.
  build_report finish(std::error_code& ec) noexcept;

  class impl;

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace kvpak

#endif  // KVPAK_BUILD_H
