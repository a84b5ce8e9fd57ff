#include "kvpak/changes.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "package/entry_names.h"
#include "package/sources.h"
#include "platform/processors.h"
#include "stg/bin_file.h"
#include "stg/stream_size_counter.h"
#include "package/entry_table.h"
#include "package/formats.h"

namespace kvpak {
namespace {

constexpr std::size_t piece = std::size_t{1} << 20;

// Whether the file at `path` holds exactly the bytes readers get from `e`. Both are read a
// piece at a time, so a large file is never held whole, and the first difference ends it.
bool same_content(const package& base, const entry& e, const std::u16string& path, std::vector<char>& file_bytes,
                  std::vector<char>& entry_bytes) {
  tzn::stg::bin_file file(path.c_str(), tzn::stg::open_read);
  if (!file) return false;
  const std::uint64_t size = static_cast<std::uint64_t>(file.size());
  if (!base.compressed() && size != e.stored_size) return false;
  std::error_code ec;
  entry_reader reader = base.open_entry(e, ec);
  if (ec) return false;
  file_bytes.resize(piece);
  entry_bytes.resize(piece);
  for (;;) {
    DWORD got = 0;
    if (!platform::ReadFile(file.handle(), file_bytes.data(), static_cast<DWORD>(piece), &got, nullptr)) return false;
    // The entry's bytes as far as the file's reach, and one more at the file's end.
    std::size_t wanted = got == 0 ? 1 : got, have = 0;
    while (have < wanted) {
      const std::size_t n = reader.read(entry_bytes.data() + have, wanted - have, ec);
      if (ec) return false;
      if (n == 0) break;
      have += n;
    }
    if (got == 0) return have == 0;
    if (have != got || std::memcmp(file_bytes.data(), entry_bytes.data(), got) != 0) return false;
  }
}

// The bytes of the index of a package of format F holding `names`, as its builder writes it.
template <class F>
std::uint64_t index_bytes(const std::vector<const entry*>& records) {
  detail::entry_table<typename F::entry> table;
  table.reserve(records.size());
  for (const entry* e : records) table.add(e->exact_name);
  tzn::stg::stream_size_counter counter;
  table.serialize(counter);
  return counter.byte_count;
}

}  // namespace

std::uint64_t package_size(const package& from, const std::vector<std::size_t>& positions) {
  std::vector<const entry*> records;
  std::uint64_t stored = 0;
  for (const std::size_t k : positions) {
    records.push_back(&from.entries().at(k));
    stored += records.back()->stored_size;
  }
  std::uint64_t index = 0;
  switch (from.format()) {
    case format::pak0: index = index_bytes<detail::pak0>(records); break;
    case format::pak1: index = index_bytes<detail::pak1>(records); break;
    case format::pak2: index = index_bytes<detail::pak2>(records); break;
  }
  return sizeof(::format_magic{}.bytes) + index + stored;
}

changes changes_against(const package& base, const std::filesystem::path& root, const std::vector<std::u16string>& names,
                        unsigned jobs) {
  std::u16string folder = detail::platform_path(root);
  if (!folder.empty() && folder.back() != u'\\' && folder.back() != u'/') folder += u'\\';

  const entry_list& entries = base.entries();
  std::vector<char> differs(names.size(), 0);

  std::vector<const entry*> finds(names.size(), nullptr);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    std::vector<char> file_bytes, entry_bytes;
    for (std::size_t i; (i = next.fetch_add(1)) < names.size();) {
      try {
        finds[i] = base.find(detail::shown_name(names[i]));
        differs[i] = !finds[i] || !same_content(base, *finds[i], folder + names[i], file_bytes, entry_bytes);
      } catch (const std::bad_alloc&) {
        differs[i] = true;  // the build, which reads the file again, reports what it cannot do
      }
    }
  };
  const unsigned threads =
      static_cast<unsigned>(std::min<std::size_t>(jobs ? jobs : platform::usable_processors(), names.size()));
  {
    std::vector<std::jthread> pool;
    try {
      for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    } catch (const std::system_error&) {
      // the threads started, and this one, do the work
    }
    work();
  }

  // Of names equal as readers compare them a build packs the first, so a later one finds the
  // entry the first found and goes nowhere, even when its bytes differ.
  std::vector<char> found(entries.size(), 0);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!finds[i]) continue;
    if (found[finds[i]->index]) differs[i] = 0;
    found[finds[i]->index] = 1;
  }

  changes out;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (differs[i]) out.changed.push_back(i);
  // Only entries that readers find: a record that a later one of the same name hides, or whose
  // name no lookup can give, was never served, so it cannot be removed.
  for (const entry& e : entries)
    if (!found[e.index] && base.find(e.name) == &e) out.removed.push_back(e.index);
  return out;
}

}  // namespace kvpak
