// Packages mounted into a file_system: one package, or the parts of a set written by
// `kvpak pack --split`, as one mount.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fs/mount.h"

namespace kvpak::fs {

class package_mount final : public mount {
 public:
  explicit package_mount(std::vector<package> parts);

  const std::vector<std::string>& names() const override { return names_; }
  std::size_t preferred(std::size_t a, std::size_t b) const override;
  std::optional<std::uint64_t> size(std::size_t file) const override;
  void learn_sizes() const override;
  std::vector<std::byte> read(std::size_t file) const override;
  file_reader open(std::size_t file) const override;

  // Restored sizes of compressed entries, learnt on their first full read and kept; shared
  // with the readers, which may outlive the mount.
  class sizes;

 private:
  struct place {
    std::uint32_t part;
    std::size_t entry;
  };

  std::vector<package> parts_;
  std::vector<std::string> names_;
  std::vector<place> places_;
  std::shared_ptr<sizes> learnt_;
};

}  // namespace kvpak::fs
