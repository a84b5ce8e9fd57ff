#pragma once

#include <cstdint>

namespace tzn::stg {

// A byte stream that a serialiser runs over in either direction. A serialiser hands every
// field to `transfer`, which takes the bytes from it (writing, counting) or stores into it
// (loading), and asks `is_loading` only where the two directions differ.
class archive {
 public:
  virtual void transfer(void* data, std::uint32_t size) = 0;
  virtual bool is_loading() const = 0;

 protected:
  // Archives are made and destroyed under their own types, never through this interface.
  ~archive() = default;
};

}  // namespace tzn::stg
