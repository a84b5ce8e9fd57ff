/*
 * Runs the library's package build for a chosen format and watches the bytes on their way out. The
 * builder picks the magic that matches the format; the writer stands in front of the real archive,
 * counts what passes, and collects the bytes up to the end of the index. Once these are parsed,
 * the end positions of the entries go to the progress display.
 */
#include "cli/pack_build.h"

#include <cstring>

#include "package/sources.h"

namespace cli {
namespace {

// Builds with the library's parallel builder: the bytes of the format's own builder, with the
// sources measured on several threads.
class parallel_builder final : public package_builder {
 public:
  parallel_builder(kvpak::format format, kvpak::detail::build_settings options)
      : format_(format), options_(std::move(options)) {}
  bool build(file_list& list, tzn::stg::archive& out) override {
    return kvpak::detail::build(kvpak::detail::magic_for(format_), list, out, 0, options_);
  }
  bool build(file_list& list, tzn::stg::bin_file& out) override {
    return kvpak::detail::build(kvpak::detail::magic_for(format_), list, out, options_);
  }

 private:
  kvpak::format format_;
  kvpak::detail::build_settings options_;
};

}  // namespace

std::unique_ptr<package_builder> make_builder(kvpak::format format, kvpak::detail::build_settings options) {
  return std::make_unique<parallel_builder>(format, std::move(options));
}

observed_writer::observed_writer(tzn::stg::archive& out, std::uint64_t index_end, pack_progress& progress)
    : out_(out), index_end_(index_end), progress_(progress) {}

void observed_writer::transfer(void* data, std::uint32_t size) {
  out_.transfer(data, size);
  if (written_ < index_end_) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // Takes only what lies before the end of the index: with index_end_ 100, written_ 90 and size
    // 30, 10 bytes are kept.
    head_.insert(head_.end(), bytes, bytes + std::min<std::uint64_t>(size, index_end_ - written_));
  }
  written_ += size;
  progress_.set_written(written_);
  if (!index_ && written_ >= index_end_) {
    try {
      // An index that does not parse leaves index_ empty: the bytes have gone out already, and
      // progress gets no layout.
      index_ = kvpak::detail::inspect_index(kvpak::detail::memory_source(head_.data(), head_.size()));
    } catch (const kvpak::error&) {
    }
    head_ = {};
    if (index_) {
      // Where each entry's bytes end; an entry without bytes ends where the one before did.
      std::vector<std::uint64_t> ends;
      std::uint64_t end = index_->data_offset;
      for (const kvpak::entry& e : index_->entries) {
        // With data_offset 100 and stored sizes 20, 0, 5 at offsets 100, 120, 120, the ends are
        // 120, 120, 125.
        if (e.stored_size > 0) end = std::uint64_t{e.offset} + e.stored_size;
        ends.push_back(end);
      }
      progress_.set_layout(std::move(ends));
    }
  }
}

}  // namespace cli
