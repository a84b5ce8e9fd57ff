#include "cli/reuse.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "cli/index_checks.h"
#include "cli/os.h"
#include "cli/report.h"
#include "cli/text.h"

namespace cli {
namespace {

// Whether `stored` is one complete zlib stream, with nothing after it, that restores to exactly
// `content`. It is restored piece by piece and compared as it comes, so that the check needs no
// buffer of the content's size and stops at the first difference.
bool restores_to(const std::vector<unsigned char>& stored, const std::vector<unsigned char>& content) {
  if (stored.size() > 0xFFFFFFFFu) return false;  // beyond what one zlib call can be given
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = const_cast<unsigned char*>(stored.data());
  z.avail_in = static_cast<uInt>(stored.size());
  unsigned char piece[16384];
  std::size_t done = 0;
  int result = Z_OK;
  bool same = true;
  while (same && result == Z_OK) {
    z.next_out = piece;
    z.avail_out = sizeof piece;
    result = inflate(&z, Z_NO_FLUSH);
    const std::size_t got = sizeof piece - z.avail_out;
    same = got <= content.size() - done && std::memcmp(piece, content.data() + done, got) == 0;
    done += got;
  }
  inflateEnd(&z);
  return same && result == Z_STREAM_END && z.avail_in == 0 && done == content.size();
}

}  // namespace

reuse_source::reuse_source(std::string_view old_arg, kvpak::format format) {
  const std::string shown = display_arg(old_arg);
  std::error_code ec;
  std::string why;
  auto file = std::make_unique<kvpak::detail::file_source>(os::path_of(u16_from_arg(old_arg)), ec, why);
  if (ec) {
    warning(shown, "cannot be opened for reading; nothing is reused from it");
    return;
  }
  auto index = inspect_package(*file, why);
  if (!index) {
    warning(shown, why + "; nothing is reused from it");
    return;
  }
  if (index->format != format) {
    warning(shown, std::string("is a ") + format_name(index->format) + " package, not " + format_name(format) +
                       "; nothing is reused from it");
    return;
  }
  file_ = std::move(file);
  index_ = std::move(*index);
  used_.assign(index_.entries.size(), 0);
  for (std::size_t i = 0; i < index_.entries.size(); ++i) by_name_[lookup_key(index_.entries[i].exact_name)] = i;

  // Our own streams begin with the header of the default level.
  unsigned char one = 0, stream[64];
  uLongf length = sizeof stream;
  if (compress2(stream, &length, &one, 1, Z_DEFAULT_COMPRESSION) == Z_OK) std::memcpy(zlib_head_, stream, 2);
}

std::optional<std::vector<unsigned char>> reuse_source::stored_bytes(const std::u16string& name,
                                                                     const std::u16string& path) {
  if (!file_) return std::nullopt;
  const auto found = by_name_.find(lookup_key(name));
  if (found == by_name_.end()) return std::nullopt;
  const kvpak::entry& old = index_.entries[found->second];
  // An empty file has no stored bytes to take over.
  if (old.stored_size == 0 || old.offset == 0) return std::nullopt;

  const bool compressed = index_.format == kvpak::format::pak2;
  auto content = os::read_whole_file(path);
  if (!content || content->empty()) return std::nullopt;
  if (!compressed && content->size() != old.stored_size) return std::nullopt;
  std::vector<unsigned char> stored(old.stored_size);
  bool read = false;
  try {
    read = file_->read_at(old.offset, stored.data(), stored.size()) == stored.size();
  } catch (const kvpak::error&) {
    // An unreadable old package only means that this file is compressed again.
  }
  if (!read) return std::nullopt;
  const bool same = compressed
                        ? stored.size() > 2 && std::equal(zlib_head_, zlib_head_ + 2, stored.begin()) &&
                              restores_to(stored, *content)
                        : stored == *content;
  if (!same) return std::nullopt;
  used_[found->second] = 1;
  return stored;
}

std::size_t reuse_source::reused() const { return static_cast<std::size_t>(std::count(used_.begin(), used_.end(), 1)); }

void reuse_source::close() { file_.reset(); }

}  // namespace cli
