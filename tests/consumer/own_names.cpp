// The public API first, then the program's own names (own_names.h), with their members defined
// here: with <kvpak/kvpak.h> already seen they must still compile, and link beside the library.
#include <kvpak/kvpak.h>

#include "own_names.h"

file_list::file_list() : files(FILE_BEGIN) {}
inflater::inflater() : level(TRUE) {}
inflater::~inflater() { level = FALSE; }
paged_file::paged_file() : pages(static_cast<DWORD>(FILE_END)) {}
file_finder::file_finder() : found(INVALID_HANDLE_VALUE) {}
file_finder::~file_finder() { found = 0; }
entry_table::entry_table() : entries(MAX_PATH) {}
int scan_folder(file_list& list) { return list.files += FILE_CURRENT; }

int own_names_check() {
  file_list list;
  const inflater mine;
  const paged_file pages;
  const file_finder finder;
  const entry_table table;
  const bool library_beside = kvpak::make_error_code(kvpak::errc::not_found).category() == kvpak::category();
  return scan_folder(list) == 1 && mine.level == 1 && pages.pages == 2 && finder.found == -1 &&
                 table.entries == 260 && library_beside
             ? 0
             : 1;
}
