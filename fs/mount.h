// What one mount of a file_system offers the merged index: the files it holds, and reads of
// them by their position in that list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <kvpak/file_system.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvpak {

// The reader behind a file_reader.
// Hidden: a shared libkvpak exports file_reader, not the readers behind it.
class [[gnu::visibility("hidden")]] file_reader::body {
 public:
  virtual ~body() = default;
  virtual std::size_t read(void* buffer, std::size_t size) = 0;  // throws kvpak::error
  virtual std::optional<std::uint64_t> size() const = 0;
  virtual bool seekable() const = 0;
  virtual void seek(std::uint64_t position) = 0;
  virtual std::uint64_t tell() const = 0;
};

namespace fs {

// Mounts are immutable once made, apart from sizes they learn, and are shared by every snapshot
// of the file system that holds them: all calls may come from many threads at once.
class mount {
 public:
  virtual ~mount() = default;

  // The files, each a path below the mount ('/' between folders, as the mount spells it), kept
  // where they are for the mount's life.
  virtual std::size_t count() const = 0;
  virtual std::string_view name(std::size_t file) const = 0;
  // Which of two files of one name (ignoring ASCII case) a lookup in this mount finds.
  virtual std::size_t preferred(std::size_t a, std::size_t b) const = 0;

  virtual std::optional<std::uint64_t> size(std::size_t file) const = 0;
  // Learns every size that size() does not know yet and can be learnt in one pass.
  virtual void learn_sizes() const {}
  virtual std::vector<std::byte> read(std::size_t file) const = 0;  // throws kvpak::error
  virtual file_reader open(std::size_t file) const = 0;             // throws kvpak::error
};

}  // namespace fs
}  // namespace kvpak
