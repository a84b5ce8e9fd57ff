// The three package formats behind their factories, and the packages they open.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "package/build_package.h"
#include "package/entry_table.h"
#include "package/formats.h"
#include "package/index_reader.h"
#include "package/pak_factory.h"
#include "package/paged_file.h"
#include "package/restore.h"
#include "stg/buffered_reader.h"

namespace {

using kvpak::detail::build_package;
using kvpak::detail::entry_table;
using kvpak::detail::no_entry;
using kvpak::detail::pak0;
using kvpak::detail::pak1;
using kvpak::detail::pak2;
using kvpak::detail::paged_file;
using tzn::stg::bin_file;

template <class F>
class factory_impl final : public pak_factory {
 public:
  class wrap;

  constexpr factory_impl() = default;

  format_magic magic() override { return F::magic(); }
  IKvFilePackage* open(HANDLE handle) override;
  bool build(file_list& list, tzn::stg::archive& archive, std::uint32_t start) override;
};

// An opened package of format F: its index, and its data area behind a paged view.
template <class F>
class factory_impl<F>::wrap final : public KvFilePackage {
 public:
  // Reads the index from `handle`, positioned just after the magic, and checks it against the
  // file: the first entry must start right behind the index and the last must end inside the
  // file (an empty index must end the file). Takes the handle over in every case.
  bool load_index(HANDLE handle);

  bool read(const char16_t* name, ult::dst_buf<unsigned char>& dst) override;
  void release() override { delete this; }
  void list(ult::dst_buf<entry_info>& dst) override;
  bool compressed() override { return F::compressed; }

 private:
  ~wrap() = default;

  entry_table<typename F::entry> index_;
  bin_file index_file_;  // holds the handle while the index is read
  paged_file data_;
  // Compressed formats: the restoring state and the buffers of the entry being read.
  kvpak::detail::restore_scratch scratch_;
};

template <class F>
IKvFilePackage* factory_impl<F>::open(HANDLE handle) {
  auto* package = new wrap;
  try {
    if (package->load_index(handle)) return package;
  } catch (...) {
    package->release();
    throw;
  }
  package->release();
  return nullptr;
}

template <class F>
bool factory_impl<F>::build(file_list& list, tzn::stg::archive& archive, std::uint32_t start) {
  if (archive.is_loading()) return false;
  if (start > UINT32_MAX - sizeof(format_magic::bytes)) return false;  // the index could not begin
  format_magic m = magic();
  archive.transfer(m.bytes.data(), static_cast<std::uint32_t>(m.bytes.size()));
  return build_package<F>(list, archive, start + static_cast<std::uint32_t>(m.bytes.size()));
}

template <class F>
bool factory_impl<F>::wrap::load_index(HANDLE handle) {
  index_file_.reset(handle);
  if (!index_file_.is_open()) return false;
  try {
    const std::int64_t start = index_file_.tell();
    const std::int64_t file_size = index_file_.size();
    tzn::stg::buffered_reader reader(&index_file_);
    index_.serialize(reader, file_size > start ? static_cast<std::uint64_t>(file_size - start) : 0);
    const std::uint32_t end = reader.position();

    if (kvpak::detail::check_layout(index_.entries(), end, static_cast<std::uint64_t>(file_size))) return false;
    data_.attach(index_file_.release(), end);
    return true;
  } catch (const tzn::stg::stream_length_error&) {
    return false;
  }
}

template <class F>
bool factory_impl<F>::wrap::read(const char16_t* name, ult::dst_buf<unsigned char>& dst) {
  if (!name) {
    if (unsigned char* room = dst.append(sizeof(format_magic::bytes)))
      std::memcpy(room, F::magic().bytes.data(), sizeof(format_magic::bytes));
    return true;
  }
  std::u16string key(name);
  for (char16_t& u : key)
    if (u == u'/') u = u'\\';
  // An absent name reads the empty range at offset 0, which lies before the data area.
  std::uint32_t offset = 0, size = 0;
  if (const std::uint32_t i = index_.find(key.c_str()); i != no_entry) {
    offset = index_.at(i).offset;
    size = index_.at(i).size;
  }
  if constexpr (!F::compressed) {
    return data_.read_range(dst, offset, size);
  } else {
    // The stored bytes are read straight from the file into a buffer kept from one read to the
    // next, rather than through pages that would stay loaded for the package's life.
    if (size == 0 || !data_.holds(offset, size)) return data_.read_range(dst, offset, size);
    struct trim_on_return {
      kvpak::detail::restore_scratch& scratch;
      ~trim_on_return() { scratch.trim(); }
    } keep_small{scratch_};
    unsigned char* stored = scratch_.stored_room(size);
    if (!data_.copy_range(offset, size, stored)) return false;
    std::size_t restored = 0;
    try {
      restored = kvpak::detail::restore_stream(scratch_, stored, size);
    } catch (const kvpak::error&) {
      return false;  // damaged, cut short, or more than one append can take: nothing delivered
    }
    // The content reaches `dst` in one append, also an empty one, which reads as a failure.
    if (unsigned char* room = dst.append(static_cast<std::uint32_t>(restored)))
      std::memcpy(room, scratch_.out.get(), restored);
    return restored > 0;
  }
}

template <class F>
void factory_impl<F>::wrap::list(ult::dst_buf<entry_info>& dst) {
  const auto& entries = index_.entries();
  if (entries.empty()) return;
  entry_info* out = dst.append(static_cast<std::uint32_t>(entries.size()));
  if (!out) return;
  for (const auto& e : entries) *out++ = {e.name.c_str(), e.size};
}

constinit factory_impl<pak0> pak0_factory;
constinit factory_impl<pak1> pak1_factory;
constinit factory_impl<pak2> pak2_factory;

}  // namespace

pak_factory* find_factory(const format_magic& magic) {
  const std::optional<kvpak::format> known = kvpak::detail::format_of(magic);
  if (!known) return nullptr;
  pak_factory* const factories[] = {&pak0_factory, &pak1_factory, &pak2_factory};  // in kvpak::format's order
  return factories[static_cast<int>(*known)];
}
