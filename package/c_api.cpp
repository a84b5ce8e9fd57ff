// The C API: kvpak::package behind opaque handles, errors as numbers.
#include "kvpak/kvpak_c.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "kvpak/build.h"
#include "kvpak/kvpak.h"

// Opening calls return heap handles, which the caller gives back to the matching close call. Other
// calls check their arguments, look an entry up by index or name, and run the C++ work inside
// guarded(), whose result is the returned status. Entry bytes leave in three ways: in a malloc'd
// copy, in the caller's own buffer, or piece by piece through a reader handle.
struct kvpak_package {
  kvpak::package package;
};

struct kvpak_reader {
  kvpak::entry_reader reader;
};

namespace {

// Codes of the library's own category pass through by number, apart from three that become
// KVPAK_INVALID_ARGUMENT. Of other categories only lack of memory is told apart.
kvpak_error error_of(const std::error_code& ec) {
  if (!ec) return KVPAK_OK;
  if (ec.category() == kvpak::category()) {
    switch (static_cast<kvpak::errc>(ec.value())) {
      case kvpak::errc::cancelled:  // a C caller has no callback to cancel with
      case kvpak::errc::name_taken:
      case kvpak::errc::invalid_argument: return KVPAK_INVALID_ARGUMENT;
      // This cast needs kvpak::errc and kvpak_error to give the same number to the same failure. A
      // new errc needs a matching C code or a case above.
      default: return static_cast<kvpak_error>(ec.value());
    }
  }
  if (ec == std::errc::not_enough_memory) return KVPAK_OUT_OF_MEMORY;
  return KVPAK_IO_ERROR;
}

// Runs `call`, turning what it throws into an error number.
template <class Call>
kvpak_error guarded(Call&& call) noexcept {
  // No exception may cross into a C caller. The library's error is caught first because it carries
  // a code; an unknown exception counts as an I/O error.
  try {
    call();
    return KVPAK_OK;
  } catch (const kvpak::error& e) {
    return error_of(e.code());
  } catch (const std::bad_alloc&) {
    return KVPAK_OUT_OF_MEMORY;
  } catch (...) {
    return KVPAK_IO_ERROR;
  }
}

// Takes ownership of `package`: it goes to the caller on success and is deleted on failure, so a
// half-opened handle never gets out. A null `error` is allowed.
kvpak_package* opened(kvpak_error* error, kvpak_error status, kvpak_package* package) {
  if (error) *error = status;
  if (status == KVPAK_OK) return package;
  delete package;
  return nullptr;
}

const kvpak::entry* entry_at(const kvpak_package* p, std::size_t i) {
  return p && i < p->package.entries().size() ? &p->package.entries()[i] : nullptr;
}

// Copies `content` into memory the caller frees with kvpak_free.
kvpak_error hand_out(const std::vector<std::byte>& content, void** data, std::size_t* size) {
  // malloc(0) may return null, which would look like lack of memory, so an empty entry gets one
  // byte and a size of 0.
  void* copy = std::malloc(content.empty() ? 1 : content.size());
  if (!copy) return KVPAK_OUT_OF_MEMORY;
  if (!content.empty()) std::memcpy(copy, content.data(), content.size());
  *data = copy;
  *size = content.size();
  return KVPAK_OK;
}

// Paths are UTF-8 on every system.
std::filesystem::path utf8_path(const char* path) {
  // The char8_t string makes the path constructor read UTF-8; from plain char it would use the
  // system's narrow encoding, which on Windows is often another.
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(path)));
}

}  // namespace

extern "C" {

kvpak_package* kvpak_open(const char* path, kvpak_error* error) {
  if (!path) return opened(error, KVPAK_INVALID_ARGUMENT, nullptr);
  // This allocation lies outside guarded(), so it reports failure by null instead of throwing.
  auto* p = new (std::nothrow) kvpak_package;
  if (!p) return opened(error, KVPAK_OUT_OF_MEMORY, nullptr);
  // The path is UTF-8 on every system.
  const auto status = guarded([&] {
    const std::u8string utf8(reinterpret_cast<const char8_t*>(path));
    p->package = kvpak::package::open(std::filesystem::path(utf8));
  });
  return opened(error, status, p);
}

kvpak_package* kvpak_open_memory(const void* data, size_t size, kvpak_error* error) {
  if (!data && size) return opened(error, KVPAK_INVALID_ARGUMENT, nullptr);
  auto* p = new (std::nothrow) kvpak_package;
  if (!p) return opened(error, KVPAK_OUT_OF_MEMORY, nullptr);
  return opened(error, guarded([&] { p->package = kvpak::package::from_memory(data, size); }), p);
}

void kvpak_close(kvpak_package* package) { delete package; }

size_t kvpak_count(const kvpak_package* package) { return package ? package->package.entries().size() : 0; }

const char* kvpak_name(const kvpak_package* package, size_t i) {
  const kvpak::entry* e = entry_at(package, i);
  // The text belongs to the package, so it must not be freed or used after kvpak_close().
  return e ? e->name.c_str() : nullptr;
}

uint32_t kvpak_stored_size(const kvpak_package* package, size_t i) {
  const kvpak::entry* e = entry_at(package, i);
  // A bad index also gives 0, just as an entry with no stored bytes does.
  return e ? e->stored_size : 0;
}

int kvpak_compressed(const kvpak_package* package) { return package && package->package.compressed(); }

kvpak_error kvpak_find(const kvpak_package* package, const char* name, size_t* i) {
  if (!package || !name || !i) return KVPAK_INVALID_ARGUMENT;
  const kvpak::entry* e = package->package.find(name);
  if (!e) return KVPAK_NOT_FOUND;
  *i = e->index;
  return KVPAK_OK;
}

kvpak_error kvpak_read(const kvpak_package* package, const char* name, void** data, size_t* size) {
  std::size_t i = 0;
  if (!data || !size) return KVPAK_INVALID_ARGUMENT;
  // kvpak_find() also refuses a null package or name, so neither is checked here.
  if (const kvpak_error found = kvpak_find(package, name, &i)) return found;
  return kvpak_read_at(package, i, data, size);
}

kvpak_error kvpak_read_at(const kvpak_package* package, size_t i, void** data, size_t* size) {
  const kvpak::entry* e = entry_at(package, i);
  if (!e || !data || !size) return KVPAK_INVALID_ARGUMENT;
  kvpak_error handed = KVPAK_OK;
  const kvpak_error read = guarded([&] { handed = hand_out(package->package.read(*e), data, size); });
  // If reading threw, hand_out() never ran and `handed` still says KVPAK_OK, so the read status
  // must be looked at first.
  return read ? read : handed;
}

void kvpak_free(void* data) { std::free(data); }

kvpak_error kvpak_read_into(const kvpak_package* package, size_t i, void* buffer, size_t capacity, size_t* size) {
  const kvpak::entry* e = entry_at(package, i);
  if (!e || !size || (!buffer && capacity)) return KVPAK_INVALID_ARGUMENT;
  *size = 0;
  bool more = false;
  const kvpak_error status = guarded([&] {
    kvpak::entry_reader r = package->package.open_entry(*e);
    auto* out = static_cast<unsigned char*>(buffer);
    while (*size < capacity)
      if (const std::size_t n = r.read(out + *size, capacity - *size))
        *size += n;
      else
        break;
    // A full buffer doesn't show whether the entry ended there, so one more byte is asked for.
    // With a capacity of 10, a 10-byte entry gives KVPAK_OK; an 11-byte one gives
    // KVPAK_BUFFER_TOO_SMALL, with its first 10 bytes in the buffer and `*size` at 10.
    unsigned char probe;
    more = r.read(&probe, 1) > 0;
  });
  return status ? status : more ? KVPAK_BUFFER_TOO_SMALL : KVPAK_OK;
}

kvpak_reader* kvpak_open_entry(const kvpak_package* package, size_t i, kvpak_error* error) {
  const kvpak::entry* e = entry_at(package, i);
  kvpak_error status = e ? KVPAK_OK : KVPAK_INVALID_ARGUMENT;
  kvpak_reader* r = nullptr;
  if (e) {
    // If opening the entry or allocating the handle throws, `r` stays null and the status says
    // why.
    status = guarded([&] { r = new kvpak_reader{package->package.open_entry(*e)}; });
  }
  if (error) *error = status;
  return r;
}

kvpak_error kvpak_reader_read(kvpak_reader* reader, void* buffer, size_t capacity, size_t* got) {
  if (!reader || !got || (!buffer && capacity)) return KVPAK_INVALID_ARGUMENT;
  *got = 0;
  // KVPAK_OK with `*got` at 0 for a nonzero capacity means the end of the entry.
  return guarded([&] { *got = reader->reader.read(buffer, capacity); });
}

void kvpak_reader_close(kvpak_reader* reader) { delete reader; }

kvpak_error kvpak_build_folder(const char* source, const char* output, kvpak_format format, unsigned jobs) {
  if (!source || !output || format < KVPAK_PAK0 || format > KVPAK_PAK2) return KVPAK_INVALID_ARGUMENT;
  kvpak::build_options options;
  // Counts the format from KVPAK_PAK0, so both enums must list the formats in the same order.
  options.format = static_cast<kvpak::format>(format - KVPAK_PAK0);
  options.jobs = jobs;
  return guarded([&] { kvpak::build_folder(utf8_path(source), utf8_path(output), options); });
}

const char* kvpak_error_text(kvpak_error error) {
  // The library's own codes in the words of its error category, kept for the process's life.
  static const auto words = [] {
    // Indexed by the error code itself, hence the extra slot for KVPAK_TOO_LARGE.
    std::array<std::string, KVPAK_TOO_LARGE + 1> w;
    for (int c = KVPAK_NOT_FOUND; c <= KVPAK_TOO_LARGE; ++c) w[c] = kvpak::category().message(c);
    return w;
  }();
  switch (error) {
    case KVPAK_OK: return "no error";
    case KVPAK_NOT_FOUND:
    case KVPAK_NOT_A_PACKAGE:
    case KVPAK_REFUSED:
    case KVPAK_ENTRY_DAMAGED:
    case KVPAK_IO_ERROR:
    case KVPAK_TOO_LARGE: return words[error].c_str();
    case KVPAK_OUT_OF_MEMORY: return "out of memory";
    case KVPAK_BUFFER_TOO_SMALL: return "the buffer is too small for the entry";
    case KVPAK_INVALID_ARGUMENT: return "invalid argument";
  }
  // Reached when a C caller passes a number that is no kvpak_error.
  return "unknown error";
}

}  // extern "C"
