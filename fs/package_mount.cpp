#include "fs/package_mount.h"

namespace kvpak::fs {

class package_mount::sizes {
 public:
  explicit sizes(std::size_t count) : sizes_(std::make_unique<std::atomic<std::uint64_t>[]>(count)) {
    for (std::size_t i = 0; i < count; ++i) sizes_[i].store(unknown, std::memory_order_relaxed);
  }
  std::optional<std::uint64_t> get(std::size_t file) const {
    const std::uint64_t s = sizes_[file].load(std::memory_order_relaxed);
    return s == unknown ? std::nullopt : std::optional<std::uint64_t>(s);
  }
  void learn(std::size_t file, std::uint64_t size) { sizes_[file].store(size, std::memory_order_relaxed); }

 private:
  static constexpr std::uint64_t unknown = ~std::uint64_t{0};
  std::unique_ptr<std::atomic<std::uint64_t>[]> sizes_;
};

namespace {

// A package entry's streamed reader; a compressed entry read to its end tells its size.
class entry_body final : public file_reader::body {
 public:
  entry_body(entry_reader reader, std::optional<std::uint64_t> size, std::shared_ptr<package_mount::sizes> learnt,
             std::size_t file)
      : reader_(std::move(reader)), size_(size), learnt_(std::move(learnt)), file_(file) {}

  std::size_t read(void* buffer, std::size_t size) override {
    const std::size_t n = reader_.read(buffer, size);
    if (!size_ && (size_ = reader_.size())) learnt_->learn(file_, *size_);
    return n;
  }
  std::optional<std::uint64_t> size() const override { return size_; }
  bool seekable() const override { return reader_.seekable(); }
  void seek(std::uint64_t position) override { reader_.seek(position); }
  std::uint64_t tell() const override { return reader_.tell(); }

 private:
  entry_reader reader_;
  std::optional<std::uint64_t> size_;
  std::shared_ptr<package_mount::sizes> learnt_;
  std::size_t file_;
};

}  // namespace

package_mount::package_mount(std::vector<package> parts) : parts_(std::move(parts)) {
  for (std::uint32_t p = 0; p < parts_.size(); ++p) {
    // Each record made once for its name and not kept: the package holds none of them.
    const entry_list& entries = parts_[p].entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      names_.push_back(std::move(entries.copy(i).name));
      places_.push_back({p, i});
    }
  }
  learnt_ = std::make_shared<sizes>(names_.size());
}

std::size_t package_mount::preferred(std::size_t a, std::size_t b) const {
  // Within one package, the entry its own lookup finds; across parts, the later part.
  if (places_[a].part != places_[b].part) return places_[a].part > places_[b].part ? a : b;
  const entry* found = parts_[places_[a].part].find(names_[a]);
  return found && found->index == places_[b].entry ? b : a;
}

std::optional<std::uint64_t> package_mount::size(std::size_t file) const {
  const package& p = parts_[places_[file].part];
  if (!p.compressed()) return p.entries()[places_[file].entry].stored_size;
  return learnt_->get(file);
}

void package_mount::learn_sizes() const {
  for (std::size_t file = 0; file < places_.size(); ++file) {
    const package& p = parts_[places_[file].part];
    if (!p.compressed() || learnt_->get(file)) continue;
    if (const auto& size = p.restored_sizes()[places_[file].entry]) learnt_->learn(file, *size);
  }
}

std::vector<std::byte> package_mount::read(std::size_t file) const {
  const package& p = parts_[places_[file].part];
  auto bytes = p.read(p.entries()[places_[file].entry]);
  if (p.compressed()) learnt_->learn(file, bytes.size());
  return bytes;
}

file_reader package_mount::open(std::size_t file) const {
  const package& p = parts_[places_[file].part];
  entry_reader reader = p.open_entry(p.entries()[places_[file].entry]);
  std::optional<std::uint64_t> known = reader.size();
  if (!known) known = learnt_->get(file);
  return file_reader(std::make_unique<entry_body>(std::move(reader), known, learnt_, file));
}

}  // namespace kvpak::fs
