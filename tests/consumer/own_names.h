// Names an engine may well have of its own, which the library's headers must neither define
// nor collide with: api_consumer.cpp declares them before <kvpak/kvpak.h>, own_names.cpp after
// it. The classes' members are defined out of line (own_names.cpp), so that a library symbol
// of the same name would clash at link time.
#ifndef API_CONSUMER_OWN_NAMES_H
#define API_CONSUMER_OWN_NAMES_H

typedef unsigned long DWORD;
#define TRUE 1
#define FALSE 0
enum { FILE_BEGIN, FILE_CURRENT, FILE_END };
enum { INVALID_HANDLE_VALUE = -1, MAX_PATH = 260 };

struct file_list {
  file_list();
  int files;
};
class inflater {
 public:
  inflater();
  ~inflater();
  int level;
};
struct paged_file {
  paged_file();
  DWORD pages;
};
class file_finder {
 public:
  file_finder();
  ~file_finder();
  int found;
};
class entry_table {
 public:
  entry_table();
  int entries;
};
int scan_folder(file_list& list);

// 0 when the program's own names behave as their definitions say.
int own_names_check();

#endif  // API_CONSUMER_OWN_NAMES_H
