#pragma once

#include <cstdint>
#include <memory>

#include "kvpak/source.h"
#include "stg/archive.h"

namespace kvpak::detail {

// Loads from a source forward from a position, through a buffer of up to 64 KiB, so that the
// many small fields of an index do not each cost a read. A request the source cannot supply in
// full raises tzn::stg::stream_length_error.
class source_archive final : public tzn::stg::archive {
 public:
  // `size` is the source's, which the caller has asked for already.
  source_archive(const source& from, std::uint64_t position, std::uint64_t size);

  void transfer(void* data, std::uint32_t size) override;
  bool is_loading() const override { return true; }

  // The position after every byte delivered so far.
  std::uint64_t position() const { return position_; }
  // How many transfers have been completed: tells which field a short source ended in.
  std::uint64_t transfers() const { return transfers_; }

 private:
  const source& from_;
  std::size_t buffer_length_;  // 64 KiB, or less when less of the source is left
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t next_ = 0, filled_ = 0;
  std::uint64_t position_;
  std::uint64_t transfers_ = 0;
};

}  // namespace kvpak::detail
