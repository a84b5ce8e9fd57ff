/*
 * Gives the library's error numbers a standard error category, so that they travel as
 * std::error_code with readable messages. words_of goes the other way and takes the category's
 * message back off an error's text.
 */
#include <string>

#include "kvpak/error.h"

namespace kvpak {
namespace {

class kvpak_category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kvpak"; }
  std::string message(int value) const override {
    switch (static_cast<errc>(value)) {
      case errc::not_found: return "not found";
      case errc::not_a_package: return "not a package (unknown format magic)";
      case errc::refused: return "damaged package (its index does not fit the file)";
      case errc::entry_damaged: return "damaged entry (its bytes cannot be read or restored)";
      case errc::io_error: return "I/O error";
      case errc::too_large: return "too large (restores to more than 4 GiB - 1 bytes)";
      case errc::cancelled: return "cancelled";
      case errc::invalid_argument: return "invalid argument";
      case errc::name_taken: return "an entry of that name exists already (ASCII case ignored)";
    }
    // Reached by a number that matches no case above, since an error_code can carry any int.
    return "unknown kvpak error " + std::to_string(value);
  }
};

}  // namespace

const std::error_category& category() noexcept {
  // Error categories compare by address, so every code must refer to this one instance.
  static const kvpak_category instance;
  return instance;
}

std::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), category()}; }

std::string words_of(const error& e) {
  std::string words = e.what();
  const std::string added = ": " + e.code().message();
  // "no entry named 'a': not found" becomes "no entry named 'a'". The length test comes first
  // because the unsigned subtraction would wrap on a shorter text.
  if (words.size() >= added.size() && words.compare(words.size() - added.size(), added.size(), added) == 0)
    words.resize(words.size() - added.size());
  return words;
}

}  // namespace kvpak
