#include "package/entry_table_key.h"

#include <random>

namespace kvpak::detail {

namespace {

table_seed draw_seed() {
  std::uint64_t words[2] = {0, 0};
  try {
    std::random_device device;
    for (auto& w : words) w = (std::uint64_t{device()} << 32) | device();
  } catch (...) {
    // No random source: a key that varies from run to run still keeps a package from choosing
    // its collisions in advance.
    const int local = 0;
    words[0] = reinterpret_cast<std::uintptr_t>(&local) * 0x9E3779B97F4A7C15u;
    words[1] = reinterpret_cast<std::uintptr_t>(&draw_seed) * 0xC2B2AE3D27D4EB4Fu;
  }
  return {words[0], words[1] | 1};
}

}  // namespace

const table_seed& process_table_seed() {
  static const table_seed seed = draw_seed();
  return seed;
}

}  // namespace kvpak::detail
