// How `kvpak pack` turns a listing into package bytes.
//
// The command prepares the listing, the temporary output and the progress bar; a builder does
// the building proper, with the library's parallel builder, as kvpack does, so that the same
// tree gives the same bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/progress.h"
#include "package/formats.h"
#include "package/index_reader.h"
#include "package/kvpak.h"

namespace cli {

class package_builder {
 public:
  virtual ~package_builder() = default;
  // Writes the package of `list` to `out`, magic first. False when it could not be completed.
  virtual bool build(file_list& list, tzn::stg::archive& out) = 0;
  // The same into a file that can seek: each entry's bytes are written as soon as they and
  // every entry's before them are made, and the index last at its place.
  virtual bool build(file_list& list, tzn::stg::bin_file& out) = 0;
};

// A builder for `format` with the library's build options: threads, the hook that may supply
// stored bytes (known_stored), and what to do as each entry is written (on_entry).
std::unique_ptr<package_builder> make_builder(kvpak::format format, kvpak::detail::build_settings options);

// The archive a build writes through: passes every byte on to the output file, counts them
// for the progress bar, and keeps the magic and the index so that the layout of the entries is
// known as soon as it is written.
class observed_writer final : public tzn::stg::archive {
 public:
  // `index_end`: where the index will end (32 + its length), known from the listing.
  observed_writer(tzn::stg::archive& out, std::uint64_t index_end, pack_progress& progress);

  void transfer(void* data, std::uint32_t size) override;
  bool is_loading() const override { return false; }

  std::uint64_t written() const { return written_; }
  // The index as written; nothing until all of it has been.
  const std::optional<kvpak::detail::inspected_index>& index() const { return index_; }

 private:
  tzn::stg::archive& out_;
  std::uint64_t index_end_;
  pack_progress& progress_;
  std::uint64_t written_ = 0;
  std::vector<unsigned char> head_;  // magic and index, while they are written
  std::optional<kvpak::detail::inspected_index> index_;
};

}  // namespace cli
