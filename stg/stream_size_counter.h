#pragma once

#include "stg/archive.h"

namespace tzn::stg {

// Adds up what a serialiser would write, without writing it.
class stream_size_counter final : public archive {
 public:
  void transfer(void*, std::uint32_t size) override { byte_count += size; }
  bool is_loading() const override { return false; }

  std::uint32_t byte_count = 0;  // wraps modulo 2^32
};

}  // namespace tzn::stg
