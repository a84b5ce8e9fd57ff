#pragma once

#include <vector>

#include "stg/archive.h"

namespace tzn::stg {

// Appends everything it is given to a byte vector, so that a serialiser's many small fields
// can reach a file in one write.
class vector_writer final : public archive {
 public:
  explicit vector_writer(std::vector<unsigned char>* bytes) : bytes_(bytes) {}

  void transfer(void* data, std::uint32_t size) override {
    const auto* p = static_cast<const unsigned char*>(data);
    bytes_->insert(bytes_->end(), p, p + size);
  }
  bool is_loading() const override { return false; }

 private:
  std::vector<unsigned char>* bytes_;
};

}  // namespace tzn::stg
