// Must not compile: a program that links kvpak::kvpak sees <kvpak/...> alone, never the
// library's own headers. The test scripts build this and expect the include below to fail.
#include <kvpak/kvpak.h>

#include "package/entry_table.h"

int main() { return 0; }
