// A seam through which tests observe the platform calls and inject faults into them.
//
// Every call in platform/win32.h counts itself here and asks whether it should fail. With no
// fault armed the cost is one relaxed atomic increment per call. Faults are numbered from the
// moment they are armed: `after` calls of that kind go through, then `count` calls fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::seam {

enum class call {
  create_file,
  read_file,
  write_file,
  set_file_pointer,
  get_file_size,
  close_handle,
  get_attributes,
  create_directory,
  find_first,
  find_next,
  find_close,
  virtual_alloc,
  virtual_free,
  move_file,
  delete_file,
  flush_file,
  count_
};

// Clears every fault, counter and log.
void reset();

std::uint64_t calls(call c);

// Files and searches opened minus those closed since the last reset, and pages allocated
// minus pages freed: zero when nothing was leaked.
std::int64_t open_handles();
std::int64_t live_pages();
// The size of the largest page block (page_block.h) made since the last reset.
std::uint64_t largest_page_block();

// Writes that fail part-way: half of the bytes are written, FALSE is returned, and the count
// reports what was written (as with a full disk).
void short_writes(std::uint64_t after, std::uint64_t count = 1);
// Reads that end early: half of the requested bytes are delivered and TRUE is returned.
void short_reads(std::uint64_t after, std::uint64_t count = 1);
// CreateFileW calls that fail with "access denied".
void failing_opens(std::uint64_t after, std::uint64_t count = 1);
// CreateFileW calls whose path ends with `suffix` fail with "access denied", until reset.
void failing_open_of(std::u16string suffix);
// VirtualAlloc calls that return null.
void failing_allocs(std::uint64_t after, std::uint64_t count = 1);
// Listings (FindFirstFileW calls that find something) that report "." and ".." after every
// other name instead of first. Nothing promises that a file system reports them first, and
// the folder walk must not rely on it.
void dots_last(std::uint64_t after, std::uint64_t count = 1);

// Steps of a commit made of several file operations (a set of packages put in place): the
// process ends at once, as if killed, with nothing cleaned up, when step `after` (counted from
// 0) is reached. For tests that run the commit in a child process.
void halt_at_step(std::uint64_t after);

// While recording, the byte count of every ReadFile request is logged.
void record_reads(bool on);
std::vector<std::uint32_t> read_sizes();

// Hooks for the platform implementation: each counts the call and says whether to fail it.
bool write_fails();
bool read_fails();
bool open_fails(const char16_t* path);
bool alloc_fails();
bool dots_come_last();  // counts one listing
void step();            // counts one commit step, and ends the process when armed for it
void note_call(call c);
void note_read(std::uint32_t size);
void note_handle(std::int64_t delta);
void note_page(std::int64_t delta);
void note_page_block(std::uint64_t size);

}  // namespace platform::seam
