// Small pieces the tests share: data to pack, and a destination that collects what is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

#include "ult/dst_buf.h"

namespace test {

// `n` bytes that do not compress, the same for the same seed.
inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// Collects everything appended to it.
class byte_sink final : public ult::dst_buf<unsigned char> {
 public:
  unsigned char* append(std::uint32_t n) override {
    const auto s = bytes.size();
    bytes.resize(s + n);
    return reinterpret_cast<unsigned char*>(bytes.data() + s);
  }
  std::string bytes;
};

}  // namespace test
