// The three package formats behind their factories, and the packages they open. An opened
// package is a kvpak::package seen through the calling order: the same index parser, lookup
// rule and restore, with the deliveries shaped as this interface has always shaped them.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "kvpak/error.h"
#include "package/build_package.h"
#include "package/formats.h"
#include "package/index_reader.h"
#include "package/open_package.h"
#include "package/package_state.h"
#include "package/pak_factory.h"
#include "package/restore.h"
#include "package/sources.h"

namespace {

using kvpak::detail::build_package;
using kvpak::detail::pak0;
using kvpak::detail::pak1;
using kvpak::detail::pak2;

template <class F>
class factory_impl final : public pak_factory {
 public:
  class wrap;

  constexpr factory_impl() = default;

  format_magic magic() override { return F::magic(); }
  IKvFilePackage* open(HANDLE handle) override;
  bool build(file_list& list, tzn::stg::archive& archive, std::uint32_t start) override;
};

// An opened package of format F. It serves one thread at a time: a compressed entry is restored
// with buffers kept from one read to the next.
template <class F>
class factory_impl<F>::wrap final : public KvFilePackage {
 public:
  wrap() = default;

  // Reads the index, which begins at `index_start` of the file behind `from`, and checks it
  // against the file as every reader does. False when the package is refused.
  bool load(std::shared_ptr<const kvpak::source> from, std::uint64_t index_start);

  bool read(const char16_t* name, ult::dst_buf<unsigned char>& dst) override;
  void release() override { delete this; }
  void list(ult::dst_buf<entry_info>& dst) override;
  bool compressed() override { return F::compressed; }

 private:
  // Stored entries arrive one append per 64 KiB page of the data area they touch: the pieces
  // callers of this interface have always been given.
  static constexpr std::uint32_t page_size = 65536;

  ~wrap() = default;

  bool deliver_stored(const kvpak::entry& e, ult::dst_buf<unsigned char>& dst) const;
  bool deliver_restored(const kvpak::entry& e, ult::dst_buf<unsigned char>& dst);

  std::shared_ptr<const kvpak::package::state> package_;
  kvpak::detail::restore_scratch scratch_;
};

template <class F>
IKvFilePackage* factory_impl<F>::open(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  // Both are made before the handle is taken: should memory run out here, it is still the caller's.
  std::unique_ptr<wrap, kvpak::package_release> package(new wrap);
  auto from = std::make_shared<const kvpak::detail::file_source>(handle);
  // The index begins where reading the magic left the file: a package may follow other bytes.
  LARGE_INTEGER here{};
  if (!platform::SetFilePointerEx(handle, LARGE_INTEGER{}, &here, FILE_CURRENT)) here.QuadPart = 0;
  if (!package->load(std::move(from), static_cast<std::uint64_t>(here.QuadPart))) return nullptr;
  return package.release();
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
bool factory_impl<F>::wrap::load(std::shared_ptr<const kvpak::source> from, std::uint64_t index_start) {
  try {
    kvpak::detail::stored_index index(*from, F::id, index_start);
    if (kvpak::detail::check_layout(index)) return false;
    package_ = std::make_shared<const kvpak::package::state>(std::move(from), std::move(index));
    return true;
  } catch (const kvpak::error&) {
    return false;  // an index the file cannot hold, or a file that cannot be read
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
  std::replace(key.begin(), key.end(), u'/', u'\\');
  const std::uint32_t i = package_->find_stored(key);
  // An absent name, or an entry that a damaged index places outside the data area, delivers nothing.
  if (i == kvpak::detail::no_entry) return false;
  const kvpak::entry& e = package_->record(i);
  if (!package_->holds(e)) return false;
  if constexpr (F::compressed)
    return deliver_restored(e, dst);
  else
    return deliver_stored(e, dst);
}

template <class F>
bool factory_impl<F>::wrap::deliver_stored(const kvpak::entry& e, ult::dst_buf<unsigned char>& dst) const {
  const kvpak::source& bytes = package_->bytes();
  std::uint64_t at = e.offset;
  std::uint32_t remaining = e.stored_size;
  auto in_page = static_cast<std::uint32_t>((at - package_->data_offset()) % page_size);
  for (; remaining > 0; in_page = 0) {
    const std::uint32_t chunk = std::min(remaining, page_size - in_page);
    // A null append drops only its chunk. A room is always written whole: what the file no
    // longer supplies (it shrank, or a read failed) as zeros, and the read is then false.
    if (unsigned char* room = dst.append(chunk)) {
      std::size_t got = 0;
      try {
        got = bytes.read_at(at, room, chunk);
      } catch (const kvpak::error&) {
      }
      if (got != chunk) {
        std::memset(room + got, 0, chunk - got);
        return false;
      }
    }
    at += chunk;
    remaining -= chunk;
  }
  return true;
}

template <class F>
bool factory_impl<F>::wrap::deliver_restored(const kvpak::entry& e, ult::dst_buf<unsigned char>& dst) {
  if (e.stored_size == 0) return true;  // nothing stored: nothing delivered, and no failure
  struct trim_on_return {
    kvpak::detail::restore_scratch& scratch;
    ~trim_on_return() { scratch.trim(); }
  } keep_small{scratch_};
  std::size_t restored = 0;
  try {
    unsigned char* stored = scratch_.stored_room(e.stored_size);
    if (package_->bytes().read_at(e.offset, stored, e.stored_size) != e.stored_size) return false;
    restored = kvpak::detail::restore_stream(scratch_, stored, e.stored_size);
  } catch (const kvpak::error&) {
    return false;  // unreadable, damaged, cut short, or more than one append can take: nothing delivered
  }
  // The content reaches `dst` in one append, also an empty one, which reads as a failure.
  if (unsigned char* room = dst.append(static_cast<std::uint32_t>(restored)))
    std::memcpy(room, scratch_.out.get(), restored);
  return restored > 0;
}

template <class F>
void factory_impl<F>::wrap::list(ult::dst_buf<entry_info>& dst) {
  const auto& entries = package_->entries();
  if (entries.empty()) return;
  entry_info* out = dst.append(static_cast<std::uint32_t>(entries.size()));
  if (!out) return;
  for (const kvpak::entry& e : entries) *out++ = {e.exact_name.c_str(), e.stored_size};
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
