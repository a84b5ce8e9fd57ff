// Fuzzes index loading on its own: the bytes are an index region, loaded into the table of
// both entry kinds from memory with the bytes as the budget.
//
// A load either fails with stream_length_error or gives a table that writes back to exactly
// the bytes it consumed, whose chains reach every entry, and whose lookups find only entries of
// an equal name. Nothing is allocated for a count or a length the bytes cannot hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "package/entry_table.h"
#include "stg/stream_size_counter.h"

namespace {

using namespace kvpak::detail;

// Reads from memory; a request past the end raises stream_length_error, as the file reader does.
class memory_reader final : public tzn::stg::archive {
 public:
  memory_reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void transfer(void* out, std::uint32_t n) override {
    if (n > size_ - used) throw tzn::stg::stream_length_error();
    if (n) std::memcpy(out, data_ + used, n);
    used += n;
  }
  bool is_loading() const override { return true; }
  std::size_t used = 0;

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

class memory_writer final : public tzn::stg::archive {
 public:
  void transfer(void* in, std::uint32_t n) override {
    const auto* p = static_cast<const std::uint8_t*>(in);
    bytes.insert(bytes.end(), p, p + n);
  }
  bool is_loading() const override { return false; }
  std::vector<std::uint8_t> bytes;
};

template <class Entry>
void load(const std::uint8_t* data, std::size_t size) {
  entry_table<Entry> table;
  memory_reader reader(data, size);
  try {
    table.serialize(reader, size);
  } catch (const tzn::stg::stream_length_error&) {
    return;
  }
  const auto& entries = table.entries();
  const auto count = static_cast<std::uint32_t>(entries.size());

  memory_writer written;
  table.serialize(written);
  CHECK(written.bytes.size() == reader.used);
  CHECK(std::memcmp(written.bytes.data(), data, reader.used) == 0);
  tzn::stg::stream_size_counter counter;
  table.serialize(counter);
  CHECK(counter.byte_count == reader.used);

  if (count == 0) {
    CHECK(table.slot_count() == 0);
    return;
  }
  const std::uint32_t slots = table.slot_count();
  CHECK(slots >= 8 && slots >= 2 * count && (slots & (slots - 1)) == 0);

  for (std::uint32_t i = 0; i < count; ++i) {
    const Entry& e = table.at(i);
    // By key: an entry whose stored hash is its name's is found, or a later one of the same
    // name is; an entry with another stored hash is found by nothing.
    bool own = true;
    if constexpr (Entry::stores_hash) own = e.hash == name_hash(e.name);
    const std::uint32_t by_key = table.find(e);
    CHECK(own ? by_key != no_entry && by_key >= i && by_key < count : by_key == no_entry);
    if (by_key != no_entry) CHECK(names_equal(table.at(by_key).name.c_str(), e.name.c_str()));
    // By name: found whenever the stored hash is the name's own (always, without hashes).
    const std::uint32_t by_name = table.find(e.name.c_str());
    if (by_name != no_entry) {
      CHECK(by_name < count);
      CHECK(names_equal(table.at(by_name).name.c_str(), e.name.c_str()));
    }
    if (own) CHECK(by_name == by_key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  load<plain_entry>(data, size);
  load<hashed_entry>(data, size);
  return 0;
}
