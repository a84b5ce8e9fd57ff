#pragma once

#include <cstdint>

#include "ult/dst_buf.h"

// One entry of a package's listing.
struct entry_info {
  const char16_t* name;  // as stored: backslash separators, stored letter case; valid until release
  std::uint32_t size;    // stored bytes (compressed size for compressed packages)
};

// An opened package. Entries are read by name, ignoring the case of ASCII letters and taking
// '/' for '\'. A package serves one thread at a time and ends only through release().
class IKvFilePackage {
 public:
  // Delivers the entry's content to `dst`; with a null name, the format's 32-byte magic.
  // False when the name is not in the package or its bytes cannot be read or restored; a stored
  // entry the file fails to supply part-way may have filled rooms by then, which are to be
  // dropped (what the file did not supply reads as zeros in them).
  virtual bool read(const char16_t* name, ult::dst_buf<unsigned char>& dst) = 0;
  // Closes the file, frees the package and invalidates the names that list() handed out.
  virtual void release() = 0;
  // Delivers one element per entry, in index order, in a single append.
  virtual void list(ult::dst_buf<entry_info>& dst) = 0;
  // Whether entries are stored compressed (and list() sizes are compressed sizes).
  virtual bool compressed() = 0;

 protected:
  ~IKvFilePackage() = default;
};

// The common base of the opened packages of every format.
class KvFilePackage : public IKvFilePackage {
 protected:
  ~KvFilePackage() = default;
};
