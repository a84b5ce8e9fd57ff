#pragma once

#include <stdexcept>

namespace tzn::stg {

// A stream moved fewer bytes than asked: a short write, or a read past the end of the data.
class stream_length_error : public std::runtime_error {
 public:
  stream_length_error() : std::runtime_error("stream length error") {}
};

}  // namespace tzn::stg
