// A map from text keys to values that is built once and then only read: an open-addressing table
// of slots that hold a key's hash and where its text lies, over one block of text. A lookup
// touches a slot and the key's text, and makes nothing; a node-based hash map would also visit a
// node and a string on the heap, which over a large merged index are a cache miss each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "package/entry_table_key.h"
#include "stg/stream_length_error.h"

namespace kvpak::fs {

template <class Value>
class frozen_map {
 public:
  frozen_map() = default;

  // Takes every (key, value) of `from`, a range of pairs whose keys are distinct.
  template <class Map>
  explicit frozen_map(Map&& from) {
    std::size_t slots = 8;
    while (slots < 2 * from.size()) slots *= 2;
    slots_.assign(slots, slot{});
    values_.reserve(from.size());
    for (auto& [key, value] : from) {
      if (text_.size() + key.size() > UINT32_MAX || values_.size() >= UINT32_MAX)
        throw tzn::stg::stream_length_error();
      const slot s{hash(key), static_cast<std::uint32_t>(values_.size()), static_cast<std::uint32_t>(text_.size()),
                   static_cast<std::uint32_t>(key.size())};
      text_.append(key);
      values_.push_back(std::move(value));
      std::size_t i = s.hash & (slots_.size() - 1);
      while (slots_[i].value != free) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = s;
    }
  }

  const Value* find(std::string_view key) const {
    if (slots_.empty()) return nullptr;
    const std::uint32_t h = hash(key);
    for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const slot& s = slots_[i];
      if (s.value == free) return nullptr;
      if (s.hash == h && s.length == key.size() && std::string_view(text_.data() + s.text, s.length) == key)
        return &values_[s.value];
    }
  }

 private:
  static constexpr std::uint32_t free = UINT32_MAX;

  struct slot {
    std::uint32_t hash = 0;
    std::uint32_t value = free;  // position in values_, or free
    std::uint32_t text = 0;      // where the key begins in text_
    std::uint32_t length = 0;
  };

  // Keys come from packages, which anyone can make: they are keyed as entry tables key names,
  // under the process's secret seed, so that no package can choose keys that meet.
  static std::uint32_t hash(std::string_view key) {
    detail::key_mixer mixer(detail::process_table_seed());
    for (const char c : key) mixer.add(static_cast<unsigned char>(c));
    return mixer.key();
  }

  std::vector<slot> slots_;
  std::string text_;
  std::vector<Value> values_;
};

}  // namespace kvpak::fs
