// Whether a stored zlib stream restores to exactly a file's bytes, for `kvpak pack --reuse`.
//
// Restoring is most of the work of a repack, so where Debian's libdeflate is available it does
// the restoring: given the length to expect, it restores a whole stream at once and checks its
// Adler-32, with the comparison in about 60% of the time that zlib's inflate takes (on the
// wesnoth tree). Elsewhere (the Windows build), and for files of more than 16 MiB, zlib restores
// it a piece at a time. The answer is the same either way.
#pragma once

#include <cstddef>
#include <memory>

#include "package/zlib_codec.h"

#if KVPAK_HAVE_LIBDEFLATE
struct libdeflate_decompressor;
#endif

namespace kvpak::detail {

// Serves one thread at a time; keeps its state and buffer from one check to the next.
class stream_check {
 public:
  stream_check();
  stream_check(const stream_check&) = delete;
  stream_check& operator=(const stream_check&) = delete;
  ~stream_check();

  // Whether `stored` is one complete zlib stream, with nothing after it and a right checksum,
  // that restores to exactly the `size` bytes at `content`.
  bool restores_to(const unsigned char* stored, std::size_t stored_size, const unsigned char* content,
                   std::size_t size);

 private:
#if KVPAK_HAVE_LIBDEFLATE
  libdeflate_decompressor* state_ = nullptr;
  std::unique_ptr<unsigned char[]> out_;
  std::size_t capacity_ = 0;
#endif
  inflater inflater_;
};

}  // namespace kvpak::detail
