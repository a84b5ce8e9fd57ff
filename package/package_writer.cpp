// package_writer: entries gathered in the order added, then built like a folder's listing.
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_set>

#include "kvpak/build.h"
#include "package/build_output.h"
#include "package/entry_names.h"
#include "package/entry_table_key.h"
#include "package/reporting.h"
#include "package/sources.h"
#include "stg/bin_file.h"

namespace kvpak {

// Collects entries until finish() writes them. list_.names, sources_, report_.entries and
// report_.sizes grow together, so index i means the same entry in each; finish() relies on this
// when it fills in file sizes. out_ is engaged while the writer is usable, and add() and finish()
// refuse once it is empty.
class package_writer::impl {
  using build_settings_source = detail::build_settings::entry_source;

 public:
  impl(const std::filesystem::path& output, const build_options& options)
      : options_(options), out_(std::in_place, output, options.format) {}

  void add(std::string_view name, build_settings_source source, std::uint64_t size) {
    if (!out_) throw error(errc::invalid_argument, "the package was finished or its writing failed");
    if (name.empty()) throw error(errc::invalid_argument, "an entry needs a name");
    if (name.find('\0') != std::string_view::npos)
      throw error(errc::invalid_argument, "the entry name holds a NUL character, which no reader can ask for");
    std::u16string stored = detail::asked_name(name);
    // keys_ holds the folded name, while list_ keeps the name as asked_name() gave it. The checks
    // come before the first push, so a refused name leaves the lists in step.
    const auto [at, added] = keys_.insert(folded(stored));
    if (!added) throw error(errc::name_taken, "'" + std::string(name) + "': an entry of that name was added already");
    list_.names.push_back(std::move(stored));
    sources_.push_back(std::move(source));
    report_.entries.push_back(detail::shown_name(list_.names.back()));
    report_.sizes.push_back(size);
    report_.bytes_in += size;
  }

  build_report finish() {
    if (!out_) throw error(errc::invalid_argument, "the package was finished or its writing failed");
    // Whatever happens, the writer is spent: a failed write has discarded its file.
    struct spend {
      std::optional<detail::build_output>& out;
      ~spend() { out.reset(); }
    } spent{out_};
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      if (sources_[i].in_memory) continue;
      // Files are read when they are written; one that cannot be opened would be an entry
      // without bytes, which no reader can read.
      tzn::stg::bin_file file(sources_[i].path.c_str(), tzn::stg::open_read);
      if (!file)
        throw error(platform::GetLastError() == ERROR_FILE_NOT_FOUND ? errc::not_found : errc::io_error,
                    "'" + detail::shown_name(sources_[i].path) +
                        "' cannot be opened: " + detail::system_reason(platform::GetLastError()));
      // add() recorded 0 for a file, so the difference is its whole size: with 10 bytes from
      // memory counted and a file of 300, bytes_in goes from 10 to 310.
      report_.bytes_in += static_cast<std::uint64_t>(file.size()) - report_.sizes[i];
      report_.sizes[i] = static_cast<std::uint64_t>(file.size());
    }
    return out_->write(list_, std::move(sources_), options_, std::move(report_));
  }

  // The spans in sources_ point into these arrays, so they must live until finish() has written
  // them. Growing the vector moves the pointers, not the bytes.
  std::vector<std::unique_ptr<unsigned char[]>> held;  // copies of the bytes added from memory

 private:
  // Makes the key by which duplicates are found: 'Data/A.txt' and 'data\a.TXT' both become
  // 'data\a.txt'. Only A to Z are lowered, so names differing in the case of other letters count
  // as different.
  static std::u16string folded(std::u16string name) {
    for (auto& u : name) {
      if (u == u'/') u = u'\\';
      if (u >= u'A' && u <= u'Z') u = static_cast<char16_t>(u + (u'a' - u'A'));
    }
    return name;
  }

  build_options options_;
  std::optional<detail::build_output> out_;
  file_list list_;
  std::vector<build_settings_source> sources_;
  std::unordered_set<std::u16string> keys_;
  build_report report_;
};

package_writer::package_writer(const std::filesystem::path& output, const build_options& options)
    : impl_(std::make_unique<impl>(output, options)) {}

package_writer::package_writer(const std::filesystem::path& output, const build_options& options,
                               std::error_code& ec) noexcept {
  impl_ = detail::reporting<std::unique_ptr<impl>>(ec, [&] { return std::make_unique<impl>(output, options); });
}

// Defaulted here, where impl is complete, as unique_ptr needs to delete it. A moved-from writer
// has a null impl_, which usable() turns into an error.
package_writer::package_writer(package_writer&&) noexcept = default;
package_writer& package_writer::operator=(package_writer&&) noexcept = default;
package_writer::~package_writer() = default;

namespace {

package_writer::impl& usable(const std::unique_ptr<package_writer::impl>& impl) {
  if (!impl) throw error(errc::invalid_argument, "the package writer could not be made");
  return *impl;
}

}  // namespace

// The file is not opened here: its size is given as 0 and set by finish().
void package_writer::add(std::string_view name, const std::filesystem::path& file) {
  usable(impl_).add(name, {detail::platform_path(file), false, {}}, 0);
}

void package_writer::add(std::string_view name, const std::filesystem::path& file, std::error_code& ec) noexcept {
  detail::reporting<bool>(ec, [&] { return add(name, file), true; });
}

void package_writer::add(std::string_view name, const void* data, std::size_t size) {
  impl& w = usable(impl_);
  auto copy = std::make_unique_for_overwrite<unsigned char[]>(size ? size : 1);
  // `data` may be null when size is 0, and memcpy must not be given a null pointer.
  if (size) std::memcpy(copy.get(), data, size);
  const std::span<const unsigned char> bytes(copy.get(), size);
  w.add(name, {std::u16string(), true, bytes}, size);
  w.held.push_back(std::move(copy));
}

void package_writer::add(std::string_view name, const void* data, std::size_t size, std::error_code& ec) noexcept {
  detail::reporting<bool>(ec, [&] { return add(name, data, size), true; });
}

build_report package_writer::finish() { return usable(impl_).finish(); }

build_report package_writer::finish(std::error_code& ec) noexcept {
  return detail::reporting<build_report>(ec, [&] { return finish(); });
}

}  // namespace kvpak
