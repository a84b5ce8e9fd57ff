// A folder mounted into a file_system: its loose files, listed when it is mounted and read from
// disk at each call. The folder is held open from the moment it is mounted, and nothing outside
// it is reached (platform/confined.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fs/mount.h"
#include "platform/confined.h"

namespace kvpak::fs {

class folder_mount final : public mount {
 public:
  // Lists `root` (UTF-8; on POSIX the path's bytes). Throws kvpak::error (not_found) when it
  // cannot be listed.
  explicit folder_mount(std::string root);

  std::size_t count() const override { return names_.size(); }
  std::string_view name(std::size_t file) const override { return names_[file]; }
  std::size_t preferred(std::size_t a, std::size_t) const override { return a; }
  std::optional<std::uint64_t> size(std::size_t file) const override;
  std::vector<std::byte> read(std::size_t file) const override;
  file_reader open(std::size_t file) const override;

 private:
  platform::confined_folder root_;
  std::vector<std::string> names_;
};

}  // namespace kvpak::fs
