#pragma once

#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "kvpak/error.h"

namespace kvpak::detail {

// Runs `call` for a call's std::error_code form: what it throws becomes `ec` and the result
// a value-made T.
template <class T, class Call>
T reporting(std::error_code& ec, Call&& call) noexcept {
  ec.clear();
  try {
    return call();
  } catch (const error& e) {
    ec = e.code();
  } catch (const std::bad_alloc&) {
    ec = std::make_error_code(std::errc::not_enough_memory);
  } catch (const std::length_error&) {
    ec = std::make_error_code(std::errc::not_enough_memory);
  }
  return T();
}

// The library's own calls name it as the rest of detail does.
using kvpak::words_of;

}  // namespace kvpak::detail
