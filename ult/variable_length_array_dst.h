#pragma once

#include "ult/dst_buf.h"

namespace ult {

// Appends to a growable vector that it does not own; bytes the vector held before stay.
// It never returns null for n > 0: a vector that cannot grow throws.
template <class Vector>
class variable_length_array_dst final : public dst_buf<typename Vector::value_type> {
 public:
  explicit variable_length_array_dst(Vector* vector) : vector_(vector) {}

  typename Vector::value_type* append(std::uint32_t n) override {
    if (n == 0) return nullptr;
    const auto s = vector_->size();
    vector_->resize(s + n);
    return vector_->data() + s;
  }

 private:
  Vector* vector_;
};

}  // namespace ult
