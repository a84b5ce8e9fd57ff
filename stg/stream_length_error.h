#pragma once

#include <cstdint>
#include <stdexcept>

namespace tzn::stg {

// A stream moved fewer bytes than asked: a short write, or a read past the end of the data.
class stream_length_error : public std::runtime_error {
 public:
  stream_length_error() : std::runtime_error("stream length error") {}
  // A write the system refused, with its reason as GetLastError gave it on the writing thread.
  // The error travels with the exception because it may be caught on another thread, whose
  // last error says nothing of this write.
  explicit stream_length_error(std::uint32_t system_error)
      : std::runtime_error("stream length error"), system_error_(system_error) {}

  // The system's error code for the failed write; 0 when no system call failed.
  std::uint32_t system_error() const { return system_error_; }

 private:
  std::uint32_t system_error_ = 0;
};

}  // namespace tzn::stg
