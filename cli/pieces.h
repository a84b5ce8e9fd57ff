#pragma once

#include <cstddef>
#include <memory>

#include "ult/object_pool.h"

namespace cli {

// Entries are restored and written a piece at a time, through buffers of this size that the
// commands' threads borrow for one entry and give back.
inline constexpr std::size_t piece_size = std::size_t{1} << 20;

struct piece_buffer {
  std::unique_ptr<unsigned char[]> bytes = std::make_unique_for_overwrite<unsigned char[]>(piece_size);
};

ult::object_pool<piece_buffer>::loan borrow_piece();

}  // namespace cli
