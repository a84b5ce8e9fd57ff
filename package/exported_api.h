// Given to the compiler ahead of every source of the library (-include) where symbols have a
// visibility: the public API is declared here first, under default visibility, so that its
// classes, functions and type information are what a shared libkvpak exports, while everything
// else the library defines is compiled hidden (-fvisibility=hidden). The public headers carry no
// export macro of their own: they define nothing a program could clash with.
#ifndef KVPAK_PACKAGE_EXPORTED_API_H
#define KVPAK_PACKAGE_EXPORTED_API_H

#pragma GCC visibility push(default)
#include <kvpak/build.h>
#include <kvpak/kvpak.h>
#include <kvpak/names.h>
#include <kvpak/pattern.h>
#include <kvpak/kvpak_c.h>
#pragma GCC visibility pop

#endif  // KVPAK_PACKAGE_EXPORTED_API_H
