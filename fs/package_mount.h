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

  std::size_t count() const override { return ends_.size(); }
  std::string_view name(std::size_t file) const override;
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
    std::size_t part;
    std::size_t entry;
  };
  place place_of(std::size_t file) const;

  std::vector<package> parts_;
  std::vector<std::size_t> starts_;  // of each part's files among all of them
  std::string text_;                 // every file's name, one after another
  std::vector<std::size_t> ends_;    // where each name ends in text_
  std::shared_ptr<sizes> learnt_;
};

}  // namespace kvpak::fs
