/*
 * Serves the entries of one or more packages as one run of files numbered from 0, part after part.
 * The constructor fixes that numbering and writes every name into one string; place_of() turns a
 * number back into a part and an entry for the calls that go to a package. After construction only
 * the table of restored sizes changes: read(), learn_sizes() and the streamed readers fill it, and
 * size() and open() consult it.
 */
#include "fs/package_mount.h"

#include <algorithm>

#include "package/entry_names.h"

namespace kvpak::fs {

// Relaxed order is enough because each size stands alone: no other data is published through it.
class package_mount::sizes {
 public:
  explicit sizes(std::size_t count) : sizes_(std::make_unique<std::atomic<std::uint64_t>[]>(count)) {
    // Zero is a valid size, so every slot starts at the all-ones mark instead.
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
    // The reader is asked only while the size is unknown, so the table is written at most once per
    // reader, and not at all when open() already knew the size.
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
  std::size_t count = 0;
  for (const package& part : parts_) {
    starts_.push_back(count);
    count += part.entries().size();
  }
  ends_.reserve(count);
  std::size_t units = 0;  // as many bytes as the names take where they are ASCII
  for (const package& part : parts_)
    for (std::size_t i = 0; i < part.entries().size(); ++i) units += part.entries().exact_name(i).size();
  // name() hands out views into this string, so it must not change once the constructor is done.
  text_.reserve(units);
  // The names as the package's records would spell them, made without the records.
  for (const package& part : parts_) {
    const entry_list& entries = part.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      detail::append_shown_name(entries.exact_name(i), text_);
      ends_.push_back(text_.size());
    }
  }
  learnt_ = std::make_shared<sizes>(count);
}

package_mount::place package_mount::place_of(std::size_t file) const {
  // Finds the last part that starts at or before the file. With parts of 3 and 2 entries, starts_
  // is {0, 3}: file 3 gives part 1, entry 0. An empty part shares its start with the next one and
  // is passed over.
  const std::size_t part = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), file) - starts_.begin()) - 1;
  return {part, file - starts_[part]};
}

std::string_view package_mount::name(std::size_t file) const {
  // With the names "a.txt" and "b", ends_ is {5, 6}, so file 1 is the one byte from 5.
  const std::size_t begin = file == 0 ? 0 : ends_[file - 1];
  return std::string_view(text_).substr(begin, ends_[file] - begin);
}

std::size_t package_mount::preferred(std::size_t a, std::size_t b) const {
  // Within one package, the entry its own lookup finds; across parts, the later part.
  const place pa = place_of(a), pb = place_of(b);
  if (pa.part != pb.part) return pa.part > pb.part ? a : b;
  const entry* found = parts_[pa.part].find(name(a));
  // When the lookup finds nothing, or an entry other than b's, the answer is a.
  return found && found->index == pb.entry ? b : a;
}

std::optional<std::uint64_t> package_mount::size(std::size_t file) const {
  const place at = place_of(file);
  const package& p = parts_[at.part];
  if (!p.compressed()) return p.entries().stored_size(at.entry);
  // Stays empty for a compressed entry until some read or learn_sizes() has stored its size.
  return learnt_->get(file);
}

void package_mount::learn_sizes() const {
  for (std::size_t part = 0; part < parts_.size(); ++part) {
    const package& p = parts_[part];
    if (!p.compressed()) continue;
    const auto& sizes = p.restored_sizes();
    // Entries count from 0 in each part, so the part's start is added to reach the table's
    // numbering.
    for (std::size_t entry = 0; entry < sizes.size(); ++entry)
      if (sizes[entry] && !learnt_->get(starts_[part] + entry)) learnt_->learn(starts_[part] + entry, *sizes[entry]);
  }
}

std::vector<std::byte> package_mount::read(std::size_t file) const {
  const place at = place_of(file);
  const package& p = parts_[at.part];
  auto bytes = p.read(p.entries()[at.entry]);
  if (p.compressed()) learnt_->learn(file, bytes.size());
  return bytes;
}

file_reader package_mount::open(std::size_t file) const {
  const place at = place_of(file);
  const package& p = parts_[at.part];
  entry_reader reader = p.open_entry(p.entries()[at.entry]);
  std::optional<std::uint64_t> known = reader.size();
  // If this is empty too, the reader stores the size once it learns it.
  if (!known) known = learnt_->get(file);
  return file_reader(std::make_unique<entry_body>(std::move(reader), known, learnt_, file));
}

}  // namespace kvpak::fs
