#include "kvpak/entry_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "kvpak/error.h"
#include "kvpak/package.h"
#include "package/package_state.h"
#include "package/reporting.h"
#include "package/restore.h"

namespace kvpak {

// A reader keeps the package's state alive, so the package object may go first.
// Hidden: a shared libkvpak exports the reader, not its workings.
class [[gnu::visibility("hidden")]] entry_reader::impl {
 public:
  impl(std::shared_ptr<const package::state> package, const entry& e)
      : package_(std::move(package)), entry_(e) {
    if (package_->format() == format::pak2 && e.stored_size > 0) restorer_.emplace(package_->bytes(), e.offset, e.stored_size);
  }

  std::size_t read(unsigned char* out, std::size_t n) {
    if (restorer_) return read_restored(out, n);
    const std::uint64_t size = entry_.stored_size;
    if (position_ >= size) return 0;
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size - position_));
    std::size_t done = 0;
    // What the buffer holds first; a large rest straight from the package, a small one
    // through the buffer, so that small reads do not each cost a system call.
    if (position_ >= buffer_start_ && position_ < buffer_start_ + buffer_length_) {
      const auto at = static_cast<std::size_t>(position_ - buffer_start_);
      done = std::min(n, buffer_length_ - at);
      std::memcpy(out, buffer_.get() + at, done);
    }
    if (done < n && n - done >= buffer_size) {
      fetch(position_ + done, out + done, n - done);
      done = n;
    } else if (done < n) {
      if (!buffer_) buffer_ = std::make_unique_for_overwrite<unsigned char[]>(buffer_size);
      buffer_start_ = position_ + done;
      buffer_length_ = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_size, size - buffer_start_));
      fetch(buffer_start_, buffer_.get(), buffer_length_);
      std::memcpy(out + done, buffer_.get(), n - done);
      done = n;
    }
    position_ += done;
    return done;
  }

  std::optional<std::uint64_t> size() const {
    if (!restorer_) return entry_.stored_size;
    if (restorer_->finished()) return restorer_->produced();
    return std::nullopt;
  }
  bool seekable() const { return !restorer_; }
  std::uint64_t tell() const { return position_; }

  void seek(std::uint64_t position) {
    if (restorer_) {
      if (position < position_) {
        restorer_->restart();
        position_ = 0;
      }
      // Forward: restore and drop what lies between, through a small buffer.
      unsigned char scrap[4096];
      while (position_ < position) {
        const std::size_t got =
            read_restored(scrap, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof scrap, position - position_)));
        if (got == 0) break;
      }
    }
    position_ = position;
  }

 private:
  static constexpr std::size_t buffer_size = 1 << 16;

  std::size_t read_restored(unsigned char* out, std::size_t n) {
    // Past the end after a seek there, nothing is left to restore.
    if (position_ != restorer_->produced()) return 0;
    const std::size_t got = restorer_->read(out, n);
    position_ += got;
    return got;
  }

  // Copies `n` stored bytes from `at` (relative to the entry); a short source is damage.
  void fetch(std::uint64_t at, unsigned char* out, std::size_t n) const {
    if (n == 0) return;
    if (package_->bytes().read_at(entry_.offset + at, out, n) != n)
      throw error(errc::entry_damaged, "entry '" + entry_.name + "': the package ends before its bytes do");
  }

  std::shared_ptr<const package::state> package_;
  entry entry_;
  std::uint64_t position_ = 0;
  std::optional<detail::stream_restorer> restorer_;
  std::unique_ptr<unsigned char[]> buffer_;  // stored entries: the last 64 KiB read
  std::uint64_t buffer_start_ = 0;
  std::size_t buffer_length_ = 0;
};

entry_reader::entry_reader() = default;
entry_reader::entry_reader(std::unique_ptr<impl> i) : impl_(std::move(i)) {}
entry_reader::entry_reader(entry_reader&&) noexcept = default;
entry_reader& entry_reader::operator=(entry_reader&&) noexcept = default;
entry_reader::~entry_reader() = default;

// A reader that an open_entry(..., ec) failed to make holds nothing and reads nothing.
std::size_t entry_reader::read(void* buffer, std::size_t size) {
  if (!impl_) return 0;
  return impl_->read(static_cast<unsigned char*>(buffer), size);
}

std::size_t entry_reader::read(void* buffer, std::size_t size, std::error_code& ec) noexcept {
  return detail::reporting<std::size_t>(ec, [&] { return read(buffer, size); });
}

std::optional<std::uint64_t> entry_reader::size() const { return impl_ ? impl_->size() : std::optional<std::uint64_t>(0); }
bool entry_reader::seekable() const { return !impl_ || impl_->seekable(); }
void entry_reader::seek(std::uint64_t position) {
  if (impl_) impl_->seek(position);
}
std::uint64_t entry_reader::tell() const { return impl_ ? impl_->tell() : 0; }

entry_reader package::open_entry(std::string_view name) const {
  const entry* e = find(name);
  if (!e) throw error(errc::not_found, "no entry named '" + std::string(name) + "'");
  return open_entry(*e);
}

entry_reader package::open_entry(const entry& e) const {
  if (!state_) throw error(errc::not_found, "entry '" + e.name + "': the package is empty");
  if (!state_->holds(e))
    throw error(errc::entry_damaged, "entry '" + e.name + "': its bytes lie outside the package's data area");
  return entry_reader(std::make_unique<entry_reader::impl>(state_, e));
}

entry_reader package::open_entry(const entry& e, std::error_code& ec) const {
  return detail::reporting<entry_reader>(ec, [&] { return open_entry(e); });
}

}  // namespace kvpak
