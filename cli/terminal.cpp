#include "cli/terminal.h"

#include <cstdio>
#include <mutex>

#include "cli/os.h"

namespace cli::terminal {
namespace {

std::mutex lock;
std::size_t shown = 0;  // columns the status line covers now

void wipe() {
  if (shown == 0) return;
  // '\r' and spaces rather than an escape sequence: every console understands them.
  std::string blank = "\r" + std::string(shown, ' ') + "\r";
  std::fwrite(blank.data(), 1, blank.size(), stderr);
  shown = 0;
}

// Columns a UTF-8 string takes, counting each character as one.
std::size_t columns(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

void show_status(std::string_view line) {
  const std::size_t width = os::terminal_width(stderr);
  // Stay one column short of the edge, or the terminal wraps to a new line.
  std::string text;
  std::size_t used = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if ((c & 0xC0) != 0x80 && ++used >= width) break;
    text += line[i];
  }
  const std::lock_guard guard(lock);
  const std::size_t now = columns(text);
  std::string out = "\r" + text;
  if (now < shown) out += std::string(shown - now, ' ');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
  shown = now;
}

void clear_status() {
  const std::lock_guard guard(lock);
  wipe();
  std::fflush(stderr);
}

void message(std::string_view text) {
  const std::lock_guard guard(lock);
  wipe();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace cli::terminal
