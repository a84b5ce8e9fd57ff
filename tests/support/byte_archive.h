// In-memory archives for the tests: one that collects what is written (and can run a hook
// before a chosen transfer, or fail it), one that loads from given bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "stg/archive.h"
#include "stg/stream_length_error.h"

namespace test {

class byte_writer final : public tzn::stg::archive {
 public:
  void transfer(void* data, std::uint32_t size) override {
    if (hook && transfers == hook_at) hook();
    if (fail_at && transfers == *fail_at) {
      ++transfers;
      throw tzn::stg::stream_length_error();
    }
    ++transfers;
    bytes.append(static_cast<const char*>(data), size);
  }
  bool is_loading() const override { return false; }

  std::string bytes;
  std::uint64_t transfers = 0;
  // Runs before the transfer numbered `hook_at` (counted from 0).
  std::function<void()> hook;
  std::uint64_t hook_at = 0;
  // The transfer numbered *fail_at raises stream_length_error without taking anything.
  std::optional<std::uint64_t> fail_at;
};

class byte_reader final : public tzn::stg::archive {
 public:
  explicit byte_reader(std::string_view data) : data_(data) {}

  void transfer(void* data, std::uint32_t size) override {
    ++transfers;
    if (data_.size() - at_ < size) throw tzn::stg::stream_length_error();
    if (size) std::memcpy(data, data_.data() + at_, size);
    at_ += size;
  }
  bool is_loading() const override { return true; }

  std::size_t consumed() const { return at_; }
  std::size_t left() const { return data_.size() - at_; }
  std::uint64_t transfers = 0;

 private:
  std::string_view data_;
  std::size_t at_ = 0;
};

}  // namespace test
