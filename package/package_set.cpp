// Sets of packages and their record. The record is the set: it is written last, by one rename,
// and readers take exactly the parts it names, checking each against it.
//
// The record, UTF-8 text:
//
//   kvpak set 1
//   pending 4711-18c2f3a9d0e1-0      (only while the parts are being renamed into place)
//   part 0 SIZE FINGERPRINT CHECKSUM
//   part 1 SIZE FINGERPRINT CHECKSUM
//   end
//
// A fingerprint is a 64-bit FNV-1a over the package's format, data offset and every index
// record (name units, offset, stored size): a part of another run that holds other files, or
// the same files with other sizes, differs from it, and opening a set checks it at no cost
// beyond the opening itself. The checksum, Adler-32 over the whole part, also tells apart parts
// whose files differ only in content; it costs a read of every byte, so only a thorough check
// (set_check::contents, as `kvpak verify` makes) reads it. While "pending" stands in the record, a
// part whose pending file (named with that token) still exists is read there: the rename that
// would put it in place has not happened yet.
#include "kvpak/package_set.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>

#include "package/adler32.h"
#include "package/entry_names.h"
#include "package/sources.h"
#include "platform/fault_seam.h"
#include "stg/bin_file.h"
#include "stg/replacement_file.h"

namespace kvpak {
namespace {

namespace stdfs = std::filesystem;

struct recorded_part {
  std::uint64_t size = 0;
  std::uint64_t fingerprint = 0;
  std::uint32_t checksum = 0;  // Adler-32 of every byte of the part
};

struct set_record {
  std::string pending;  // the token of parts not yet renamed into place; empty when none
  std::vector<recorded_part> parts;
};

std::string shown(const stdfs::path& path) { return detail::shown_name(detail::platform_path(path)); }

[[noreturn]] void refuse(const std::string& what) { throw error(make_error_code(errc::refused), what); }

[[noreturn]] void fail_io(const std::string& what) {
  throw error(make_error_code(errc::io_error), what + ": " + detail::system_reason(platform::GetLastError()));
}

bool present(const stdfs::path& path) {
  return platform::GetFileAttributesW(detail::platform_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::uint64_t fingerprint(const package& p) {
  std::uint64_t h = 0xcbf29ce484222325u;
  auto mix = [&h](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      h ^= (value >> (8 * i)) & 0xFF;
      h *= 0x100000001b3u;
    }
  };
  mix(static_cast<std::uint64_t>(p.format()), 1);
  mix(p.data_offset(), 8);
  const entry_list& entries = p.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::u16string_view name = entries.exact_name(i);
    mix(name.size(), 4);
    for (const char16_t u : name) mix(u, 2);
    mix(entries.offset(i), 4);
    mix(entries.stored_size(i), 4);
  }
  return h;
}

// Adler-32 of every byte of the file at `path`.
std::uint32_t checksum_of(const stdfs::path& path) {
  tzn::stg::bin_file file(detail::platform_path(path).c_str(), tzn::stg::open_read);
  if (!file) fail_io(shown(path) + ": cannot be read");
  std::vector<unsigned char> buffer(std::size_t{1} << 20);
  std::uint32_t sum = 1;
  for (;;) {
    DWORD got = 0;
    if (!platform::ReadFile(file.handle(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
      fail_io(shown(path) + ": cannot be read");
    if (got == 0) return sum;
    sum = detail::adler32(sum, buffer.data(), got);
  }
}

std::string record_text(const set_record& r) {
  std::string text = "kvpak set 1\n";
  if (!r.pending.empty()) text += "pending " + r.pending + "\n";
  char line[96];
  for (std::size_t k = 0; k < r.parts.size(); ++k) {
    std::snprintf(line, sizeof line, "part %zu %llu %016llx %08x\n", k, static_cast<unsigned long long>(r.parts[k].size),
                  static_cast<unsigned long long>(r.parts[k].fingerprint), static_cast<unsigned>(r.parts[k].checksum));
    text += line;
  }
  return text + "end\n";  // a record cut short is told from a shorter set
}

// The record's text, or nothing when there is no record. Throws io_error when it cannot be read.
std::optional<std::string> read_record_text(const stdfs::path& path) {
  tzn::stg::bin_file file(detail::platform_path(path).c_str(), tzn::stg::open_read);
  if (!file) {
    const DWORD code = platform::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::nullopt;
    fail_io(shown(path) + ": cannot be read");
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!platform::ReadFile(file.handle(), buffer, sizeof buffer, &got, nullptr)) fail_io(shown(path) + ": cannot be read");
    if (got == 0) break;
    text.append(buffer, got);
    if (text.size() > (std::size_t{64} << 20)) refuse(shown(path) + ": is no set record (it is far too long)");
  }
  return text;
}

set_record parse_record(const std::string& text, const stdfs::path& path) {
  std::istringstream in(text);
  std::string line;
  set_record r;
  auto damaged = [&](const std::string& why) -> void { refuse(shown(path) + ": the set's record is damaged: " + why); };
  if (!std::getline(in, line) || line != "kvpak set 1") damaged("it does not begin with 'kvpak set 1'");
  bool ended = false;
  while (std::getline(in, line)) {
    if (ended) damaged("it goes on after its end");
    std::istringstream words(line);
    std::string word, fingerprint, checksum, rest;
    words >> word;
    if (word == "pending") {
      words >> r.pending;
    } else if (word == "part") {
      std::size_t number = 0;
      recorded_part part;
      words >> number >> part.size >> fingerprint >> checksum;
      if (!words || number != r.parts.size()) damaged("its part lines are not 0, 1, 2, ... in order");
      auto hex = [](const std::string& t, std::size_t digits) {
        return t.size() == digits && t.find_first_not_of("0123456789abcdef") == std::string::npos;
      };
      if (!hex(fingerprint, 16) || !hex(checksum, 8))
        damaged("part " + std::to_string(number) + " lacks its fingerprint or checksum");
      part.fingerprint = std::stoull(fingerprint, nullptr, 16);
      part.checksum = static_cast<std::uint32_t>(std::stoul(checksum, nullptr, 16));
      r.parts.push_back(part);
    } else if (word == "end") {
      ended = true;
    } else {
      damaged("it holds an unknown line '" + line.substr(0, 40) + "'");
    }
    if (words >> rest) damaged("a line ends in '" + rest.substr(0, 40) + "'");
  }
  if (!ended) damaged("it is cut short (it has no end line)");
  if (r.parts.empty()) damaged("it names no part");
  return r;
}

// Part `part`'s file while it waits to be renamed into place: hidden, beside its final name.
stdfs::path pending_file(const stdfs::path& first, unsigned part, const std::string& token) {
  const stdfs::path final_path = set_part_path(first, part);
  stdfs::path name = ".";
  name += final_path.filename();
  name += "." + token + ".new";
  return final_path.parent_path() / name;
}

std::string new_token() {
  static std::atomic<unsigned> counter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  char text[64];
  std::snprintf(text, sizeof text, "%lu-%llx-%u", static_cast<unsigned long>(platform::GetCurrentProcessId()),
                static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()),
                counter++);
  return text;
}

// Replaces the record with `r`, durably, in one rename.
void write_record(const stdfs::path& first, const set_record& r) {
  const stdfs::path path = set_record_path(first);
  tzn::stg::replacement_file out;
  if (!out.create(detail::platform_path(path))) fail_io(shown(path) + ": cannot be written");
  const std::string text = record_text(r);
  DWORD written = 0;
  if (!platform::WriteFile(out.file().handle(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size())
    fail_io(shown(path) + ": cannot be written");
  // Always durable: the record decides which parts are the set.
  if (!platform::FlushFileBuffers(out.file().handle()) || !out.finish()) fail_io(shown(path) + ": cannot be written");
  if (!out.put_in_place()) fail_io(shown(path) + ": cannot be put in place");
}

// Makes what was written to `path` durable before a record can name it.
void make_durable(const stdfs::path& path) {
  tzn::stg::bin_file file(detail::platform_path(path).c_str(), tzn::stg::open_update);
  if (!file || !platform::FlushFileBuffers(file.handle())) fail_io(shown(path) + ": cannot be made durable");
}

// One attempt at opening the set; nothing when the record changed while the parts were opened
// (a writer replaced the set meanwhile: the caller tries again).
std::optional<std::vector<package>> try_open_set(const stdfs::path& first, set_check check) {
  const stdfs::path record_path = set_record_path(first);
  const auto text = read_record_text(record_path);
  if (!text) {
    if (present(set_part_path(first, 1)))
      refuse(shown(set_part_path(first, 1)) + " lies beside " + shown(first) + " but no set record (" +
             shown(record_path) + ") names it, so nothing tells whether it belongs to it; pack the set again, "
             "or move the part away to read " + shown(first) + " alone");
    return std::vector<package>{package::open(first)};
  }
  const set_record record = parse_record(*text, record_path);
  std::vector<package> parts;
  for (unsigned k = 0; k < record.parts.size(); ++k) {
    const stdfs::path final_path = set_part_path(first, k);
    stdfs::path path = final_path;
    if (!record.pending.empty()) {
      const stdfs::path pending = pending_file(first, k, record.pending);
      if (present(pending)) path = pending;
    }
    if (!present(path))
      refuse("the set " + shown(first) + " lacks its part " + shown(final_path) + " (" + std::to_string(k + 1) +
             " of " + std::to_string(record.parts.size()) + ")");
    package p;
    try {
      p = package::open(path);
    } catch (const error& e) {
      // Renamed into place since it was looked for.
      if (path == final_path || e.code() != make_error_code(errc::not_found)) throw;
      p = package::open(final_path);
    }
    if (p.size() != record.parts[k].size || fingerprint(p) != record.parts[k].fingerprint ||
        (check == set_check::contents && checksum_of(path) != record.parts[k].checksum)) {
      if (read_record_text(record_path) != text) return std::nullopt;
      refuse(shown(final_path) + " is not the part " + std::to_string(k + 1) + " of " +
             std::to_string(record.parts.size()) + " that the set's record " + shown(record_path) +
             " names: another run wrote it, so the set's parts do not belong together");
    }
    parts.push_back(std::move(p));
  }
  return parts;
}

}  // namespace

stdfs::path set_part_path(const stdfs::path& first, unsigned part) {
  if (part == 0) return first;
  char number[16];
  std::snprintf(number, sizeof number, ".%03u", part);
  stdfs::path name = first.stem();
  name += number;
  name += first.extension();
  return first.parent_path() / name;
}

stdfs::path set_record_path(const stdfs::path& first) {
  stdfs::path path = first;
  path += ".set";
  return path;
}

bool is_set(const stdfs::path& first) { return present(set_record_path(first)) || present(set_part_path(first, 1)); }

std::vector<package> open_set(const stdfs::path& first, set_check check) {
  // A writer that replaces the set while its parts are being opened changes the record first;
  // the parts are then opened again, as the new record names them.
  for (int attempt = 0; attempt < 4; ++attempt)
    if (auto parts = try_open_set(first, check)) return std::move(*parts);
  refuse("the set " + shown(first) + " kept being replaced while it was opened; try again");
}

set_writer::set_writer(stdfs::path first) : first_(std::move(first)), token_(new_token()) {}

set_writer::~set_writer() { discard(); }

stdfs::path set_writer::pending_path(unsigned part) {
  written_ = std::max(written_, part + 1);
  return pending_file(first_, part, token_);
}

void set_writer::discard() {
  if (committed_) return;
  for (unsigned k = 0; k < written_; ++k) platform::DeleteFileW(detail::platform_path(pending_file(first_, k, token_)).c_str());
  written_ = 0;
}

std::vector<stdfs::path> set_writer::commit(unsigned parts) {
  const stdfs::path record_path = set_record_path(first_);
  // What stands now: an earlier record tells of parts it may still hold under pending names.
  std::optional<set_record> old;
  try {
    if (const auto text = read_record_text(record_path)) old = parse_record(*text, record_path);
  } catch (const error&) {
    // A damaged record is replaced like any other; its parts go as stale ones below.
  }
  const bool replacing = old || present(first_);

  set_record next;
  next.pending = token_;
  for (unsigned k = 0; k < parts; ++k) {
    const stdfs::path pending = pending_file(first_, k, token_);
    const package p = package::open(pending);
    next.parts.push_back({p.size(), fingerprint(p), checksum_of(pending)});
    // The record must never reach the disk before the parts it names.
    if (replacing) make_durable(pending);
  }
  platform::seam::step();  // 0: the parts are complete, nothing is recorded

  write_record(first_, next);  // the commit point: from here on the new set is read
  committed_ = true;
  platform::seam::step();  // 1: recorded, no part in place

  for (unsigned k = 0; k < parts; ++k) {
    const std::u16string from = detail::platform_path(pending_file(first_, k, token_));
    const std::u16string to = detail::platform_path(set_part_path(first_, k));
    if (!platform::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      fail_io(shown(set_part_path(first_, k)) + ": the new part cannot be put in place (the new set is read from " +
              shown(pending_file(first_, k, token_)) + " meanwhile)");
    platform::seam::step();  // 2 .. parts + 1: part k in place
  }

  // Every part in place: the record no longer needs the pending names. A set of one part is a
  // package like any other, and needs no record once nothing else stands beside it.
  std::vector<stdfs::path> removed;
  for (unsigned k = parts;; ++k) {
    // Only packages: a file of another kind under such a name is no part of any set.
    const stdfs::path stale = set_part_path(first_, k);
    std::error_code ec;
    if (!present(stale) || (package::open(stale, ec), ec)) break;
    if (!platform::DeleteFileW(detail::platform_path(stale).c_str())) fail_io(shown(stale) + ": cannot be removed");
    removed.push_back(stale);
    platform::seam::step();  // one per stale part removed
  }
  if (old && !old->pending.empty()) {
    // Parts of an earlier set that was interrupted before all of them were in place.
    for (unsigned k = 0; k < old->parts.size(); ++k)
      platform::DeleteFileW(detail::platform_path(pending_file(first_, k, old->pending)).c_str());
  }
  if (parts == 1) {
    if (!platform::DeleteFileW(detail::platform_path(record_path).c_str())) fail_io(shown(record_path) + ": cannot be removed");
  } else {
    next.pending.clear();
    write_record(first_, next);
  }
  return removed;
}

}  // namespace kvpak
