#include "cli/index_checks.h"

#include <new>
#include <unordered_map>

#include "cli/text.h"
#include "package/name_hash.h"
#include "package/reporting.h"

namespace cli {

const char* format_name(kvpak::format format) {
  switch (format) {
    case kvpak::format::pak0: return "pak0";
    case kvpak::format::pak1: return "pak1";
    case kvpak::format::pak2: return "pak2";
  }
  return "?";
}

std::optional<kvpak::format> format_from_name(std::string_view name) {
  if (name == "pak0") return kvpak::format::pak0;
  if (name == "pak1") return kvpak::format::pak1;
  if (name == "pak2") return kvpak::format::pak2;
  return std::nullopt;
}

const format_magic& magic_of(kvpak::format format) {
  switch (format) {
    case kvpak::format::pak0: return pak0_magic;
    case kvpak::format::pak1: return pak1_magic;
    case kvpak::format::pak2: break;
  }
  return pak2_magic;
}

index_view view_of(const kvpak::package& package) {
  return {package.format(), &package.entries(), package.data_offset(), package.size()};
}

std::vector<std::optional<std::size_t>> earlier_equal_names(const index_view& index) {
  const auto& entries = *index.entries;
  std::vector<std::optional<std::size_t>> earlier(entries.size());
  std::unordered_map<std::u16string, std::size_t> first;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto [it, fresh] = first.emplace(fold(entries[i].exact_name), i);
    if (!fresh) earlier[i] = it->second;
  }
  return earlier;
}

std::vector<std::optional<std::string>> unreadable_reasons(const index_view& index) {
  auto why = lookup_failures(index);
  const auto& entries = *index.entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const kvpak::entry& e = entries[i];
    if (why[i]) continue;
    if (e.offset == 0 && e.stored_size == 0) {
      why[i] = "it has no stored bytes: its file could not be read when the package was made";
    } else if (e.offset < index.data_offset) {
      why[i] = "its bytes would begin inside the index";
    } else if (std::uint64_t{e.offset} + e.stored_size > index.file_size) {
      why[i] = "its bytes reach past the end of the file";
    }
  }
  return why;
}

std::vector<std::optional<std::string>> lookup_failures(const index_view& index) {
  const auto& entries = *index.entries;
  std::vector<std::optional<std::string>> why(entries.size());

  // Readers compare names up to their first zero unit, so that much of a name is what they see.
  auto seen = [](const std::u16string& name) { return std::u16string_view(name.c_str()); };
  auto hash_fits = [&](const kvpak::entry& e) {
    return !index.hashed() || e.stored_hash == kvpak::detail::name_hash(e.exact_name.c_str());
  };

  // Where a lookup of each folded name ends: the latest candidate in index order.
  std::unordered_map<std::u16string, std::size_t> found;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (hash_fits(entries[i])) found[fold(seen(entries[i].exact_name))] = i;
  }

  for (std::size_t i = 0; i < entries.size(); ++i) {
    const kvpak::entry& e = entries[i];
    std::u16string asked = fold(seen(e.exact_name));
    for (auto& u : asked)
      if (u == u'/') u = u'\\';
    const auto it = found.find(asked);
    if (e.exact_name.find(u'\0') != std::u16string::npos) {
      why[i] = "its name holds a NUL character, so readers see only the part before it";
    } else if (e.exact_name.find(u'/') != std::u16string::npos) {
      why[i] = "its name holds '/', which readers take for '\\', so they cannot find it by its name";
    } else if (!hash_fits(e)) {
      why[i] = "its stored hash does not match its name, so readers cannot find it";
    } else if (it != found.end() && it->second != i) {
      why[i] = "a later entry, '" + display(entries[it->second].exact_name) +
               "', has the same name ignoring case, and readers find that one";
    }
  }
  return why;
}

namespace {

// What read(bytes) gives, or nothing with the reason in `why`.
template <class Read>
auto read_index(const kvpak::source& bytes, std::string& why, Read read) -> std::optional<decltype(read(bytes))> {
  try {
    return read(bytes);
  } catch (const kvpak::error& e) {
    const std::string words = kvpak::detail::words_of(e);
    if (e.code() == kvpak::errc::not_a_package)
      why = "is not a package (" + words + ")";
    else if (e.code() == kvpak::errc::refused)
      why = "is a damaged package: " + words;
    else
      why = "cannot be read: " + words;
  } catch (const std::bad_alloc&) {
    why = "cannot be checked: out of memory";
  }
  return std::nullopt;
}

}  // namespace

std::optional<kvpak::detail::inspected_index> inspect_package(const kvpak::source& bytes, std::string& why) {
  return read_index(bytes, why, [](const kvpak::source& b) { return kvpak::detail::inspect_index(b); });
}

std::optional<kvpak::detail::parsed_index> parse_package(const kvpak::source& bytes, std::string& why) {
  return read_index(bytes, why, [](const kvpak::source& b) { return kvpak::detail::parse_index(b); });
}

}  // namespace cli
