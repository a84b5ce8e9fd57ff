#include "package/stream_check.h"

#include <cstring>
#include <new>

#if KVPAK_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace kvpak::detail {

#if KVPAK_HAVE_LIBDEFLATE

stream_check::stream_check() : state_(libdeflate_alloc_decompressor()) {
  if (!state_) throw std::bad_alloc();
}

stream_check::~stream_check() { libdeflate_free_decompressor(state_); }

// libdeflate restores a stream whole, beside the file's bytes; a file larger than this is
// compared by zlib a piece at a time instead, so that its bytes are not held twice.
constexpr std::size_t whole_most = std::size_t{16} << 20;

bool stream_check::restores_to(const unsigned char* stored, std::size_t stored_size, const unsigned char* content,
                               std::size_t size) {
  if (size > whole_most) return inflater_.restores_to(stored, stored_size, content, size);
  if (capacity_ < size) {
    out_ = std::make_unique_for_overwrite<unsigned char[]>(size);
    capacity_ = size;
  }
  // Room for exactly `size` bytes: a stream that restores to more fails for want of space.
  std::size_t used = 0, restored = 0;
  return libdeflate_zlib_decompress_ex(state_, stored, stored_size, out_.get(), size, &used, &restored) ==
             LIBDEFLATE_SUCCESS &&
         used == stored_size && restored == size && std::memcmp(out_.get(), content, size) == 0;
}

#else

stream_check::stream_check() = default;
stream_check::~stream_check() = default;

bool stream_check::restores_to(const unsigned char* stored, std::size_t stored_size, const unsigned char* content,
                               std::size_t size) {
  return inflater_.restores_to(stored, stored_size, content, size);
}

#endif

}  // namespace kvpak::detail
