// Packages made by hand, for names and layouts no builder would write: laid out as a builder
// lays them out, except where an entry overrides a field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test {

enum class fmt { pak0, pak1, pak2 };
const char* name_of(fmt f);

struct crafted {
  crafted(std::u16string n, std::string c) : name(std::move(n)), content(std::move(c)) {}
  // Overrides of what a builder would write.
  crafted with_hash(std::uint32_t h) const { return with(&crafted::hash, h); }
  crafted with_offset(std::uint32_t o) const { return with(&crafted::offset, o); }
  crafted with_size(std::uint32_t s) const { return with(&crafted::size, s); }
  crafted with_gap(std::size_t g) const {
    crafted c = *this;
    c.gap = g;
    return c;
  }
  // Stored bytes given as they are (for pak2: not compressed by craft()).
  crafted with_stored(std::string s) const {
    crafted c = *this;
    c.stored = std::move(s);
    return c;
  }

  std::u16string name;
  std::string content;
  std::optional<std::uint32_t> hash, offset, size;
  std::optional<std::string> stored;
  std::size_t gap = 0;  // unused bytes put before its stored bytes

 private:
  crafted with(std::optional<std::uint32_t> crafted::*field, std::uint32_t v) const {
    crafted c = *this;
    c.*field = v;
    return c;
  }
};

std::string craft(fmt format, const std::vector<crafted>& entries);

}  // namespace test
