#include "cli/stream_check.h"

#include <cstring>
#include <new>

#if KVPAK_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace cli {

#if KVPAK_HAVE_LIBDEFLATE

stream_check::stream_check() : state_(libdeflate_alloc_decompressor()) {
  if (!state_) throw std::bad_alloc();
}

stream_check::~stream_check() { libdeflate_free_decompressor(state_); }

bool stream_check::restores_to(const unsigned char* stored, std::size_t stored_size, const unsigned char* content,
                               std::size_t size) {
  if (capacity_ < size) {
    out_ = std::make_unique_for_overwrite<unsigned char[]>(size);
    capacity_ = size;
  }
  // Room for exactly `size` bytes: a stream that restores to more fails for want of space.
  std::size_t used = 0, restored = 0;
  const bool same = libdeflate_zlib_decompress_ex(state_, stored, stored_size, out_.get(), size, &used, &restored) ==
                        LIBDEFLATE_SUCCESS &&
                    used == stored_size && restored == size && std::memcmp(out_.get(), content, size) == 0;
  // A buffer grown for one large file is not kept for the whole repack.
  if (capacity_ > (std::size_t{16} << 20)) {
    out_.reset();
    capacity_ = 0;
  }
  return same;
}

#else

stream_check::stream_check() = default;
stream_check::~stream_check() = default;

bool stream_check::restores_to(const unsigned char* stored, std::size_t stored_size, const unsigned char* content,
                               std::size_t size) {
  return inflater_.restores_to(stored, stored_size, content, size);
}

#endif

}  // namespace cli
