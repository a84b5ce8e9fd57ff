#pragma once

#include <cstdint>

namespace ult {

// A destination for data whose amount the producer learns only while producing it.
//
// append(n) returns room for n more elements at the end of the destination, or null when the
// destination takes none of them. The producer writes all n elements before it asks again,
// and never keeps a pointer across calls: a growing destination may move its storage.
// append(0) appends nothing and may return null.
template <class T>
class dst_buf {
 public:
  virtual T* append(std::uint32_t n) = 0;

 protected:
  // Destinations are made and destroyed by their owners under their own types.
  ~dst_buf() = default;
};

}  // namespace ult
