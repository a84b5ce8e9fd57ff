// Fuzzes the reading road a program outside the library takes: the bytes become a package file,
// which is opened by its magic, listed, and read by every listed name and by a few others.
//
// Whatever the bytes, nothing may crash, throw, leak a handle or a page, or deliver what the
// index does not promise.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "package/kvpak.h"
#include "package/name_hash.h"
#include "platform/fault_seam.h"
#include "platform/utf16.h"

namespace {

using kvpak::detail::names_equal;

// Counts appends, and can refuse some, to see that a refused chunk is only dropped.
class byte_sink final : public ult::dst_buf<unsigned char> {
 public:
  explicit byte_sink(bool refuse_odd) : refuse_odd_(refuse_odd) {}
  unsigned char* append(std::uint32_t n) override {
    ++calls;
    offered += n;
    if (refuse_odd_ && (calls & 1)) return nullptr;
    const auto s = bytes.size();
    bytes.resize(s + n);
    return bytes.data() + s;
  }
  std::vector<unsigned char> bytes;
  std::uint64_t offered = 0;
  unsigned calls = 0;

 private:
  bool refuse_odd_;
};

const std::string& input_path() {
  static const std::string path = (std::filesystem::temp_directory_path() /
                                   ("kvpak-fuzz-open-" + std::to_string(::getpid()) + ".pak"))
                                      .string();
  return path;
}

// Inputs are kept short for speed, which would keep every data area inside its first page. So
// the two high bits of the last byte may ask for zero bytes after the input: one page, or two
// pages and a tail, for entries that span pages and lie past the end.
std::size_t padding(const std::uint8_t* data, std::size_t size) {
  if (size < 37) return 0;
  switch (data[size - 1] >> 6) {
    case 1: return 65536;
    case 2: return 2 * 65536 + 100;
    default: return 0;
  }
}

void write_input(const std::uint8_t* data, std::size_t size) {
  static const std::vector<unsigned char> zeros(2 * 65536 + 100);
  std::FILE* f = std::fopen(input_path().c_str(), "wb");
  CHECK(f);
  CHECK(size == 0 || std::fwrite(data, 1, size, f) == size);
  const std::size_t pad = padding(data, size);
  CHECK(pad == 0 || std::fwrite(zeros.data(), 1, pad, f) == pad);
  CHECK(std::fclose(f) == 0);
}

std::u16string upper_ascii(std::u16string s) {
  for (char16_t& u : s)
    if (u >= u'a' && u <= u'z') u = static_cast<char16_t>(u - 0x20);
  return s;
}

std::u16string slashes(std::u16string s) {
  for (char16_t& u : s)
    if (u == u'\\') u = u'/';
  return s;
}

void exercise(IKvFilePackage* package, const format_magic& magic, bool refuse_odd) {
  CHECK(package->compressed() == (magic == pak2_magic));

  byte_sink head(false);
  CHECK(package->read(nullptr, head));
  CHECK(head.calls == 1 && head.bytes.size() == 32);
  CHECK(std::memcmp(head.bytes.data(), magic.bytes.data(), 32) == 0);

  std::vector<entry_info> listing;
  ult::variable_length_array_dst listed(&listing);
  package->list(listed);
  // A second listing is the same: the index does not change while the package is open.
  std::vector<entry_info> again;
  ult::variable_length_array_dst listed_again(&again);
  package->list(listed_again);
  CHECK(listing.size() == again.size());
  for (std::size_t i = 0; i < listing.size(); ++i)
    CHECK(listing[i].name == again[i].name && listing[i].size == again[i].size);

  // Names are copied: they must stay readable while the package is, and are compared below.
  std::vector<std::u16string> names;
  for (const entry_info& e : listing) names.emplace_back(e.name);

  for (std::size_t i = 0; i < names.size(); ++i) {
    for (const std::u16string& query : {names[i], upper_ascii(names[i]), slashes(names[i])}) {
      byte_sink out(refuse_odd);
      const bool ok = package->read(query.c_str(), out);
      if (!ok) CHECK(out.bytes.empty());
      // An uncompressed entry delivers exactly its stored size, from some entry of that name.
      if (ok && !package->compressed()) {
        bool some = false;
        for (std::size_t j = 0; j < names.size(); ++j)
          some = some || (names_equal(names[j].c_str(), names[i].c_str()) && listing[j].size == out.offered);
        CHECK(some);
      }
    }
  }
  for (const char16_t* absent : {u"", u"\x01", u"no such entry", u"../../etc/passwd"}) {
    bool listed_name = false;
    for (const auto& n : names) listed_name = listed_name || names_equal(n.c_str(), absent);
    if (listed_name) continue;
    byte_sink out(false);
    CHECK(!package->read(absent, out));
    CHECK(out.calls == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::int64_t handles = platform::seam::open_handles();
  const std::int64_t pages = platform::seam::live_pages();
  write_input(data, size);
  {
    const std::u16string path = platform::utf16_from_bytes(input_path());
    tzn::stg::bin_file file(path.c_str(), tzn::stg::open_read);
    CHECK(file);
    format_magic magic;
    DWORD got = 0;
    platform::ReadFile(file.handle(), magic.bytes.data(), sizeof magic.bytes, &got, nullptr);
    pak_factory* factory = got == sizeof magic.bytes ? find_factory(magic) : nullptr;
    if (factory) {
      CHECK(factory->magic() == magic);
      IKvFilePackage* package = factory->open(file.release());
      if (package) {
        exercise(package, magic, size > 40 && (data[size - 1] & 1));
        package->release();
      }
    }
  }
  // Every handle and page the attempt took has been given back, whatever the verdict.
  CHECK(platform::seam::open_handles() == handles);
  CHECK(platform::seam::live_pages() == pages);
  return 0;
}
