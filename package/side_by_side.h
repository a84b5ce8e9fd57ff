// Work split into parts that run at once, one thread each, the calling thread among them.
#pragma once

#include <system_error>
#include <thread>
#include <vector>

namespace kvpak::detail {

// Runs work(0) .. work(parts - 1) on `parts` threads at once, the caller taking part 0, and
// returns when all are done. A part no thread can be started for is done by the caller after
// its own, so the result never depends on how many threads the system grants.
template <class Work>
void side_by_side(unsigned parts, const Work& work) {
  std::vector<std::jthread> helpers;
  unsigned started = 1;
  try {
    for (; started < parts; ++started) helpers.emplace_back([&work, started] { work(started); });
  } catch (const std::system_error&) {
  }
  work(0u);
  for (unsigned part = started; part < parts; ++part) work(part);
}

}  // namespace kvpak::detail
