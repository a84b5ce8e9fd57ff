// The package library against libzip and PhysFS, on archives of the same files.
//
//   kvpak_lib_bench [--entries=N] [--corpus=DIR|none] [--stream-mib=M] [--keep] [google benchmark flags]
//
// Once per run it makes, in a temporary folder:
//   - N small files (default 100,000) in a tree of 100 x 10 folders, packed into a pak2 package
//     (kvpak::build) and into a zip (libzip, deflate at zlib's default level);
//   - the same N names as empty files, packed the same two ways, for the lookups: reading an
//     empty entry is the lookup alone in every library;
//   - a pak2 package and a zip of DIR (default: the wesnoth 1.16 data folder, when present).
// Then it times opening each archive, case-insensitive lookups by name, and reading every entry,
// and prints the ratio kvpak/peer of the best time of each pair at the end. kvpak is timed
// through its public API (kvpak::package) and, as "kvpak_factory", through the calling-order
// interface (find_factory, IKvFilePackage) it had before, for a comparison with earlier figures.
//
// Threads: reading every entry of the corpus (or of the N files) on one opened package with 8
// threads against 1 thread (each thread takes every 8th entry).
//
// Streaming: a file of M MiB (default 300) of text-like bytes packed as one pak2 entry and
// zipped; a fresh process (this program, started again) reads it in 1 MiB pieces with
// kvpak::entry_reader and with libzip's zip_fread, and reports its own peak resident memory.
//
// PhysFS looks names up with their case as stored (it has no case-insensitive lookup), so its
// lookups use the exact names; kvpak and libzip (ZIP_FL_NOCASE) are given the names in upper
// case. libzip's exact-case lookup, which uses its hash table, is timed too.
#include <benchmark/benchmark.h>
#include <kvpak/kvpak.h>
#include <physfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "package/kvpak.h"
#include "platform/utf16.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Archives under test

struct archive_set {
  // Becomes the middle part of the benchmark names, such as "open/100000_files/kvpak", so it has
  // to be set before main registers anything.
  std::string label;
  std::string pak;                      // pak2 package
  std::string zip;                      // zip of the same files
  // In the order of the listing that build_pak returned. build_zip adds its entries in this same
  // order, so entry i of the zip is names[i].
  std::vector<std::string> names;       // '/'-separated, stored case
  std::vector<std::u16string> names16;  // the same, as the library takes them
  // Each read_all benchmark compares the bytes it got with this sum and fails the run on a
  // difference. It is also the base of the bytes-per-second figures, which therefore count
  // unpacked bytes.
  std::uint64_t content_bytes = 0;      // sum of the files' lengths
};

struct lookup_set {
  std::string pak, zip;
  // exact, upper and upper16 run in parallel: element i of each is the same sampled name, as
  // stored, in upper case, and in upper case as UTF-16.
  std::vector<std::string> exact, upper;  // a sample of the names
  std::vector<std::u16string> upper16;
};

std::u16string u16(const std::string& s) { return platform::utf16_from_bytes(s); }

// Changes only the bytes 'a' to 'z', for example 'd' to 'D' (3 past 'a' becomes 3 past 'A'). Bytes
// of 0x80 and above stay as they are, so multi-byte characters in corpus names are not broken.
// Works on its own copy.
std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Setup errors leave by exception, so that main can print one message and the workspace destructor
// still removes the temporary folder.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Builds a pak2 package of every file below `root` on all cores; returns the listed names.
std::vector<std::string> build_pak(const std::string& root, const std::string& out) {
  // The listing is made once and used for both the returned names and the package, so the two
  // cannot disagree.
  file_list list(u16(root));
  std::vector<std::string> names;
  names.reserve(list.names.size());
  for (const auto& n : list.names) {
    auto bytes = platform::bytes_from_utf16(n);
    if (!bytes) fail("a listed name has no byte form");
    // The listing separates folders with backslashes. Zip entries, PhysFS lookups and paths on
    // disk need '/', so only this copy is converted and the list handed to the builder stays as it
    // was.
    std::replace(bytes->begin(), bytes->end(), '\\', '/');
    names.push_back(std::move(*bytes));
  }
  // Declared before the writer, which holds a pointer to it: destruction runs in reverse order, so
  // the file outlives its writer.
  tzn::stg::bin_file file(u16(out).c_str(), tzn::stg::open_create);
  if (!file) fail("cannot create " + out);
  tzn::stg::archive_writer<tzn::stg::bin_file> writer(&file);
  if (!kvpak::detail::build(pak2_magic, list, writer, 0)) fail("kvpak::build failed for " + root);
  return names;
}

// A zip through libzip. `add` is called once per name and returns the entry's source.
template <class Source>
void build_zip(const std::string& out, const std::vector<std::string>& names, Source&& add) {
  int error = 0;
  zip_t* za = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!za) fail("zip_open for writing failed: " + out);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The source only describes the data. libzip reads it in zip_close below, so whatever buffer
    // or file `add` refers to must stay valid until build_zip returns.
    zip_source_t* src = add(za, i);
    if (!src || zip_file_add(za, names[i].c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      // A successful zip_file_add takes over the source; after a failed one it still belongs to
      // the caller and has to be freed here.
      if (src) zip_source_free(src);
      fail(std::string("zip_file_add: ") + zip_strerror(za));
    }
  }
  // The compressing and writing happen here, so errors such as an unreadable source file or a full
  // disk show up at this call and not in the loop.
  if (zip_close(za) < 0) fail(std::string("zip_close: ") + zip_strerror(za));
}

// Text-like contents that deflate to about a third, of 64..1024 bytes.
class generator {
 public:
  // A 64-bit xorshift step that returns bits 11 to 42 of the new state. The seed is fixed, so
  // every run makes the same contents and archive figures can be compared between runs.
  std::uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<std::uint32_t>(state_ >> 11);
  }
  std::string content() {
    static const char* const words[] = {
        "unit",   "attack", "defense", "[side]", "[/side]", "id=",   "name=", "hitpoints",
        "movement", "cost", "image=",  "terrain", "village", "0",     "1",     "42",
        "=",      "\n",     "\t",      "#define", "#enddef", "{",     "}",     "_ \"text\"",
        "experience", "level", "race",  "human",  "elf",     "orc",   "dwarf", "recruit"};
    // next() % 961 is 0 to 960, which gives lengths from 64 to 1024.
    const std::size_t length = 64 + next() % 961;
    std::string s;
    // The 16 spare bytes hold the overshoot of the last round: the longest word has 10 characters,
    // a number adds up to 3 and the space 1, so the text ends at most 13 past `length` and never
    // reallocates.
    s.reserve(length + 16);
    while (s.size() < length) {
      s += words[next() % std::size(words)];
      // About one word in four gets a number from 0 to 999 attached, which keeps the text from
      // being a mere repetition of the word list.
      if (next() % 4 == 0) s += std::to_string(next() % 1000);
      s += ' ';
    }
    // Cuts the last word or space so that the length is exact.
    s.resize(length);
    return s;
  }

 private:
  // Must not be zero: shifts and xors of zero give zero, and next() would return 0 forever.
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

// Owns the temporary folder and everything made in it. The registered benchmarks keep pointers to
// small, lookups and corpus, so the workspace has to stay in place until the benchmarks have run.
struct workspace {
  std::string dir;
  bool keep = false;
  archive_set small;
  lookup_set lookups;
  // Set as the last step of make_corpus_set, so true means that both corpus archives are finished.
  bool have_corpus = false;
  archive_set corpus;

  ~workspace() {
    // dir is empty until mkdtemp has succeeded, so a failed start removes nothing.
    if (!dir.empty() && !keep) {
      // The overload with an error code is used because an exception leaving a destructor would
      // end the program.
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  }
};

// Writes the files, packs them both ways, then empties the same files in place and packs them
// again for the lookups. This order matters: the contents must be in the first two archives before
// the truncation.
void make_small_sets(workspace& w, std::size_t count) {
  const std::string root = w.dir + "/files/";
  // All contents stay in memory until the zip is closed, because zip_source_buffer is given
  // pointers into these strings and does not copy them.
  std::vector<std::string> contents;
  std::vector<std::string> names;
  contents.reserve(count);
  names.reserve(count);
  generator g;
  char name[64];
  for (std::size_t i = 0; i < count; ++i) {
    // For i = 12345 this gives "Dir012/Sub3/Entry_012345.cfg": 12345 / 1000 is 12, and 123 % 10 is
    // 3. Each Sub folder holds 100 files and each Dir folder ten Sub folders. The mixed case gives
    // the upper-case lookups something to differ from.
    std::snprintf(name, sizeof name, "Dir%03zu/Sub%zu/Entry_%06zu.cfg", i / 1000, (i / 100) % 10, i);
    names.emplace_back(name);
  }
  for (std::size_t i = 0; i < count; ++i) {
    // A new folder starts at each multiple of 100, so creating it only there saves a call for each
    // of the other 99 files.
    if (i % 100 == 0) fs::create_directories(fs::path(root + names[i]).parent_path());
    contents.push_back(g.content());
    std::FILE* f = std::fopen((root + names[i]).c_str(), "wb");
    if (!f || std::fwrite(contents.back().data(), 1, contents.back().size(), f) != contents.back().size())
      fail("cannot write " + root + names[i]);
    std::fclose(f);
    w.small.content_bytes += contents.back().size();
  }

  w.small.label = std::to_string(count) + "_files";
  w.small.pak = w.dir + "/small.pak";
  w.small.zip = w.dir + "/small.zip";
  w.small.names = build_pak(root, w.small.pak);
  // With a file missing from the listing, the archives would hold less than content_bytes, so the
  // run stops here instead of failing later in the benchmarks.
  if (w.small.names.size() != count) fail("the listing of the generated files is incomplete");
  // The listing's order is the package's index order; the zip takes its entries in the same order.
  std::map<std::string, std::size_t> place;
  // Maps a generated name to its index, since the listing need not come in the order of
  // generation. A listed name that was not generated makes place.at below throw.
  for (std::size_t i = 0; i < count; ++i) place.emplace(names[i], i);
  build_zip(w.small.zip, w.small.names, [&](zip_t* za, std::size_t i) {
    // A reference into `contents`, not a copy: the pointer passed to libzip must outlive this
    // call.
    const std::string& c = contents[place.at(w.small.names[i])];
    return zip_source_buffer(za, c.data(), c.size(), 0);
  });
  for (const auto& n : w.small.names) w.small.names16.push_back(u16(n));

  // The same names as empty files, for the lookups.
  for (const auto& n : names)
    if (::truncate((root + n).c_str(), 0) != 0) fail("cannot truncate " + root + n);
  // The files keep their paths and only lose their bytes, so these two archives index the same
  // names as the small set.
  w.lookups.pak = w.dir + "/names.pak";
  w.lookups.zip = w.dir + "/names.zip";
  const auto listed = build_pak(root, w.lookups.pak);
  // A null buffer of length 0 is an empty entry. Reading one costs almost nothing beyond finding
  // it, which lets lookup_kvpak_factory use read() as its lookup.
  build_zip(w.lookups.zip, listed, [](zip_t* za, std::size_t) { return zip_source_buffer(za, nullptr, 0, 0); });
  // 1,000 names spread over the whole index.
  const std::size_t step = std::max<std::size_t>(1, listed.size() / 1000);
  // 100,000 names give a step of 100 and 1,000 lookups. The division rounds down, so 2,500 names
  // give a step of 2 and 1,250 lookups; fewer than 1,000 names are all taken, with a step of 1.
  for (std::size_t i = 0; i < listed.size(); i += step) {
    w.lookups.exact.push_back(listed[i]);
    w.lookups.upper.push_back(upper_ascii(listed[i]));
    w.lookups.upper16.push_back(u16(w.lookups.upper.back()));
  }
  // Only the archives are needed from here on; both zips have been closed, so nothing refers to
  // the files any more.
  fs::remove_all(root);
}

void make_corpus_set(workspace& w, const std::string& corpus) {
  std::string root = corpus;
  // `corpus` must not be empty, or back() is undefined; main calls this only for a non-empty path.
  // The slash lets names be appended to root directly.
  if (root.back() != '/') root += '/';
  w.corpus.label = "corpus";
  w.corpus.pak = w.dir + "/corpus.pak";
  w.corpus.zip = w.dir + "/corpus.zip";
  w.corpus.names = build_pak(root, w.corpus.pak);
  for (const auto& n : w.corpus.names) {
    w.corpus.names16.push_back(u16(n));
    // Taken from the files on disk and later compared with what the archives deliver, so the
    // folder must not change while it is being packed.
    w.corpus.content_bytes += fs::file_size(root + n);
  }
  // Start 0 and length -1 mean the whole file. libzip opens and reads it during zip_close, so the
  // large corpus is never held in memory here.
  build_zip(w.corpus.zip, w.corpus.names, [&](zip_t* za, std::size_t i) {
    return zip_source_file(za, (root + w.corpus.names[i]).c_str(), 0, -1);
  });
  w.have_corpus = true;
}

// ---------------------------------------------------------------------------------------------
// The benchmarks

void opening_kvpak(benchmark::State& state, const archive_set* a) {
  for (auto _ : state) {
    kvpak::package p = kvpak::package::open(a->pak);
    benchmark::DoNotOptimize(p.entries().data());
    state.PauseTiming();
    // Assigning an empty package lets go of the opened one while the clock is stopped, so only the
    // opening is measured.
    p = kvpak::package();
    state.ResumeTiming();
  }
}

void opening_kvpak_factory(benchmark::State& state, const archive_set* a) {
  const std::u16string path = u16(a->pak);
  for (auto _ : state) {
    kvpak::package_ptr p = kvpak::open_package(path.c_str());
    if (!p) {
      state.SkipWithError("open_package failed");
      // After SkipWithError the loop must be left; the benchmark library does not end it by itself
      // in the middle of an iteration.
      break;
    }
    benchmark::DoNotOptimize(p.get());
    state.PauseTiming();
    p.reset();
    state.ResumeTiming();
  }
}

void opening_libzip(benchmark::State& state, const archive_set* a) {
  for (auto _ : state) {
    int error = 0;
    zip_t* za = zip_open(a->zip.c_str(), ZIP_RDONLY, &error);
    if (!za) {
      state.SkipWithError("zip_open failed");
      break;
    }
    benchmark::DoNotOptimize(za);
    state.PauseTiming();
    // zip_discard closes without trying to write changes, which is all a read-only archive needs.
    zip_discard(za);
    state.ResumeTiming();
  }
}

void opening_physfs(benchmark::State& state, const archive_set* a) {
  for (auto _ : state) {
    // A null mount point means the root of the PhysFS tree, and 1 appends the archive to the
    // search path.
    if (!PHYSFS_mount(a->zip.c_str(), nullptr, 1)) {
      state.SkipWithError("PHYSFS_mount failed");
      break;
    }
    state.PauseTiming();
    // Needed for more than tidiness: mounting an archive that is already on the search path does
    // nothing, so without this each later iteration would time an empty call.
    PHYSFS_unmount(a->zip.c_str());
    state.ResumeTiming();
  }
}

// One iteration looks up the whole sample, so the reported time is for about 1,000 names, not for
// one. The package is opened once, outside the timed loop.
void lookup_kvpak(benchmark::State& state, const lookup_set* l) {
  const kvpak::package p = kvpak::package::open(l->pak);
  for (auto _ : state) {
    std::size_t found = 0;
    // Counting the hits gives the calls a result that is used, so they cannot be optimised away,
    // and it proves that each upper-case name matched its mixed-case entry.
    for (const auto& n : l->upper) found += p.find(n) != nullptr;
    if (found != l->upper.size()) return state.SkipWithError("a name was not found");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(l->upper.size()));
}

void lookup_kvpak_factory(benchmark::State& state, const lookup_set* l) {
  kvpak::package_ptr p = kvpak::open_package(u16(l->pak).c_str());
  if (!p) return state.SkipWithError("open_package failed");
  std::vector<unsigned char> bytes;
  // Keeps a pointer to `bytes`, which must therefore be declared first and live longer.
  ult::variable_length_array_dst dst(&bytes);
  for (auto _ : state) {
    std::size_t found = 0;
    for (const auto& n : l->upper16) found += p->read(n.c_str(), dst);
    if (found != l->upper16.size()) return state.SkipWithError("a name was not found");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(l->upper16.size()));
}

void lookup_libzip(benchmark::State& state, const lookup_set* l, bool nocase) {
  int error = 0;
  zip_t* za = zip_open(l->zip.c_str(), ZIP_RDONLY, &error);
  if (!za) return state.SkipWithError("zip_open failed");
  // The names and the flags have to change together: upper-case names would not be found by an
  // exact search.
  const auto& names = nocase ? l->upper : l->exact;
  const zip_flags_t flags = nocase ? ZIP_FL_NOCASE : 0;
  for (auto _ : state) {
    std::size_t found = 0;
    // zip_name_locate returns the index of the entry or -1, and index 0 is a valid hit, hence the
    // test for >= 0.
    for (const auto& n : names) found += zip_name_locate(za, n.c_str(), flags) >= 0;
    if (found != names.size()) {
      state.SkipWithError("a name was not found");
      break;
    }
  }
  // Failed lookups leave the loop with break, not return, so the archive is closed on that path
  // too.
  zip_discard(za);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}

void lookup_physfs(benchmark::State& state, const lookup_set* l) {
  if (!PHYSFS_mount(l->zip.c_str(), nullptr, 1)) return state.SkipWithError("PHYSFS_mount failed");
  for (auto _ : state) {
    std::size_t found = 0;
    for (const auto& n : l->exact) found += PHYSFS_exists(n.c_str()) != 0;
    if (found != l->exact.size()) {
      state.SkipWithError("a name was not found");
      break;
    }
  }
  // The PhysFS search path is shared by the whole process. Each benchmark unmounts what it
  // mounted, or later ones would search this archive as well.
  PHYSFS_unmount(l->zip.c_str());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(l->exact.size()));
}

// Reading every entry of a freshly opened archive; opening and closing are not timed.
void read_all_kvpak(benchmark::State& state, const archive_set* a) {
  for (auto _ : state) {
    state.PauseTiming();
    // Held in an optional so that reset() can end the package's life at a chosen point, while the
    // clock is stopped.
    std::optional<kvpak::package> p = kvpak::package::open(a->pak);
    state.ResumeTiming();
    std::uint64_t total = 0;
    for (const kvpak::entry& e : p->entries()) total += p->read(e).size();
    state.PauseTiming();
    p.reset();
    if (total != a->content_bytes) return state.SkipWithError("wrong number of bytes read");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(a->content_bytes));
}

// Every entry of one opened package read by `state.range(0)` threads, each taking every n-th.
void read_all_kvpak_threads(benchmark::State& state, const archive_set* a) {
  // The thread count comes from the Arg(n) given at registration. Zero would make the stride below
  // zero, so it has to be at least 1.
  const auto threads = static_cast<unsigned>(state.range(0));
  const kvpak::package p = kvpak::package::open(a->pak);
  const auto& entries = p.entries();
  for (auto _ : state) {
    // One slot per thread: each worker writes only its own total, so no lock or atomic is needed.
    std::vector<std::uint64_t> totals(threads);
    std::vector<std::thread> workers;
    // Starting the threads is part of the timed work. The worker below copies t, because the loop
    // changes it while the thread runs, and takes the rest by reference.
    for (unsigned t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        // With 8 threads, worker 1 reads entries 1, 9, 17 and so on. The starting points 0 to 7
        // with a stride of 8 cover every entry exactly once.
        for (std::size_t i = t; i < entries.size(); i += threads) totals[t] += p.read(entries[i]).size();
      });
    // All workers must have finished before the totals are added up and before the vectors they
    // refer to go out of scope.
    for (auto& w : workers) w.join();
    std::uint64_t total = 0;
    for (auto n : totals) total += n;
    if (total != a->content_bytes) return state.SkipWithError("wrong number of bytes read");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(a->content_bytes));
}

void read_all_kvpak_factory(benchmark::State& state, const archive_set* a) {
  const std::u16string path = u16(a->pak);
  std::vector<unsigned char> bytes;
  ult::variable_length_array_dst dst(&bytes);
  for (auto _ : state) {
    state.PauseTiming();
    kvpak::package_ptr p = kvpak::open_package(path.c_str());
    if (!p) return state.SkipWithError("open_package failed");
    state.ResumeTiming();
    std::uint64_t total = 0;
    // Each entry is asked for by its name, so the time includes one lookup per entry, unlike
    // read_all_kvpak, which walks the entries directly.
    for (const auto& n : a->names16) {
      // Emptied before each read so that size() below counts this entry alone; the vector keeps
      // its capacity, so later reads seldom allocate.
      bytes.clear();
      if (!p->read(n.c_str(), dst)) return state.SkipWithError("read failed");
      total += bytes.size();
    }
    state.PauseTiming();
    p.reset();
    if (total != a->content_bytes) return state.SkipWithError("wrong number of bytes read");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(a->content_bytes));
}

void read_all_libzip(benchmark::State& state, const archive_set* a) {
  // Shared by all iterations and only ever enlarged, so once the largest entry has been read no
  // allocation is left in the timed part.
  std::vector<unsigned char> buffer;
  for (auto _ : state) {
    state.PauseTiming();
    int error = 0;
    zip_t* za = zip_open(a->zip.c_str(), ZIP_RDONLY, &error);
    if (!za) return state.SkipWithError("zip_open failed");
    state.ResumeTiming();
    std::uint64_t total = 0;
    const zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      zip_stat_t st;
      // The entry's unpacked size is needed before reading, so a failed zip_stat_index counts like
      // a failed open and gives a null handle.
      zip_file_t* f = zip_stat_index(za, i, 0, &st) == 0 ? zip_fopen_index(za, i, 0) : nullptr;
      if (!f) {
        zip_discard(za);
        return state.SkipWithError("zip_fopen_index failed");
      }
      if (buffer.size() < st.size) buffer.resize(st.size);
      // Asks for the whole entry in one call. A short read is not an error here, but it shows in
      // the total compared below.
      const zip_int64_t got = zip_fread(f, buffer.data(), st.size);
      zip_fclose(f);
      if (got < 0) {
        // The early returns inside the loop have to close the archive themselves; the zip_discard
        // after it is not reached.
        zip_discard(za);
        return state.SkipWithError("zip_fread failed");
      }
      total += static_cast<std::uint64_t>(got);
    }
    state.PauseTiming();
    zip_discard(za);
    if (total != a->content_bytes) return state.SkipWithError("wrong number of bytes read");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(a->content_bytes));
}

void read_all_physfs(benchmark::State& state, const archive_set* a) {
  std::vector<unsigned char> buffer;
  for (auto _ : state) {
    state.PauseTiming();
    if (!PHYSFS_mount(a->zip.c_str(), nullptr, 1)) return state.SkipWithError("PHYSFS_mount failed");
    state.ResumeTiming();
    std::uint64_t total = 0;
    bool ok = true;
    // PhysFS opens files by name, so a lookup for each entry is part of this time.
    for (const auto& n : a->names) {
      PHYSFS_File* f = PHYSFS_openRead(n.c_str());
      if (!f) {
        ok = false;
        break;
      }
      const PHYSFS_sint64 length = PHYSFS_fileLength(f);
      if (length < 0) ok = false;
      if (buffer.size() < static_cast<std::size_t>(length)) buffer.resize(static_cast<std::size_t>(length));
      const PHYSFS_sint64 got = ok ? PHYSFS_readBytes(f, buffer.data(), static_cast<PHYSFS_uint64>(length)) : -1;
      PHYSFS_close(f);
      if (got < 0) {
        ok = false;
        break;
      }
      total += static_cast<std::uint64_t>(got);
    }
    state.PauseTiming();
    // Comes before the checks, so the archive is off the search path whether or not the reading
    // succeeded.
    PHYSFS_unmount(a->zip.c_str());
    if (!ok) return state.SkipWithError("reading an entry failed");
    if (total != a->content_bytes) return state.SkipWithError("wrong number of bytes read");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(a->content_bytes));
}

// ---------------------------------------------------------------------------------------------
// Streaming one large entry, in a process of its own so that its peak memory is its own

// The peak resident memory of this process so far, in KiB (Linux: VmHWM).
long peak_kib() {
  // The line looks like "VmHWM:    12345 kB". substr(6) drops the six characters of "VmHWM:", and
  // stol skips the blanks and stops before " kB". Without such a line the result is -1.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The child's work: reads the one entry of `archive` in 1 MiB pieces with `how` (kvpak or
// libzip) and prints "<bytes> <seconds> <peak KiB>".
int stream_child(const std::string& how, const std::string& archive) {
  std::vector<char> piece(std::size_t{1} << 20);
  std::uint64_t total = 0;
  // The clock starts before the archive is opened, so the seconds include opening as well as
  // reading.
  const auto start = std::chrono::steady_clock::now();
  if (how == "kvpak") {
    const kvpak::package p = kvpak::package::open(archive);
    // Takes the first entry, so the package must not be empty; stream_large_entry packs exactly
    // one file.
    kvpak::entry_reader r = p.open_entry(p.entries().front());
    while (const std::size_t n = r.read(piece.data(), piece.size())) total += n;
  } else {
    int error = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    zip_file_t* f = za ? zip_fopen_index(za, 0, 0) : nullptr;
    // Nothing is printed in this case, which the parent notices as a missing line and reports as a
    // failed child.
    if (!f) return 1;
    zip_int64_t n;
    while ((n = zip_fread(f, piece.data(), piece.size())) > 0) total += static_cast<std::uint64_t>(n);
    zip_fclose(f);
    zip_discard(za);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The parent parses this line with sscanf, so the order and types of the three fields must match
  // there.
  std::printf("%llu %.3f %ld\n", static_cast<unsigned long long>(total), seconds, peak_kib());
  return 0;
}

// Makes the large file, packs and zips it, and reports what a child of each kind measured.
void stream_large_entry(workspace& w, std::size_t mib) {
  const std::string folder = w.dir + "/large/";
  fs::create_directories(folder);
  {
    // The surrounding block closes the stream at its end, so the file is complete on disk before
    // it is packed.
    std::ofstream out(folder + "large.dat", std::ios::binary);
    generator g;
    std::string block;
    while (block.size() < (std::size_t{1} << 20)) block += g.content();
    // Cuts the overshoot of the last piece, so the block is exactly 1 MiB and the file exactly
    // `mib` MiB long.
    block.resize(std::size_t{1} << 20);
    for (std::size_t i = 0; i < mib; ++i) {
      // Block 0 gets 'a' at byte 0, block 1 gets 'b' at byte 1, block 26 gets 'a' at byte 26.
      // Earlier changes stay in the block.
      block[i % block.size()] = static_cast<char>('a' + i % 26);  // not one block repeated exactly
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::string pak = w.dir + "/large.pak", zip = w.dir + "/large.zip";
  build_pak(folder, pak);
  build_zip(zip, {"large.dat"}, [&](zip_t* za, std::size_t) { return zip_source_file(za, (folder + "large.dat").c_str(), 0, -1); });
  // Both archives are closed by now, so the unpacked file can go before the children start.
  fs::remove_all(folder);
  std::printf("\nStreaming one entry of %zu MiB in 1 MiB pieces (pak2 %llu bytes, zip %llu bytes), each in a fresh process\n",
              mib, static_cast<unsigned long long>(fs::file_size(pak)), static_cast<unsigned long long>(fs::file_size(zip)));
  std::printf("%-8s %14s %10s %14s\n", "reader", "bytes", "seconds", "peak resident");
  for (const char* how : {"kvpak", "libzip"}) {
    // The link leads to the running program whatever the current folder is. The argument reads
    // "kvpak:<path of the pak>" or "libzip:<path of the zip>", and main splits it at the first
    // colon.
    const std::string command = fs::read_symlink("/proc/self/exe").string() + " --stream-child=" + std::string(how) + ":" +
                                (how[0] == 'k' ? pak : zip);
    std::FILE* child = ::popen(command.c_str(), "r");
    char line[256] = {};
    const bool got = child && std::fgets(line, sizeof line, child);
    // Also waits for the child to end, so the two readers never run at the same time and disturb
    // each other's timing.
    if (child) ::pclose(child);
    unsigned long long bytes = 0;
    double seconds = 0;
    long peak = 0;
    if (!got || std::sscanf(line, "%llu %lf %ld", &bytes, &seconds, &peak) != 3) {
      std::printf("%-8s (the child failed)\n", how);
      continue;
    }
    // The child reports KiB; 16384 would be printed as 16.0 MiB. The target is only a printed
    // remark and is not checked.
    std::printf("%-8s %14llu %10.3f %11.1f MiB%s\n", how, bytes, seconds, peak / 1024.0,
                how[0] == 'k' ? "   (target < 16 MiB)" : "");
  }
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------------
// Ratios: the best time of each benchmark over its repetitions, kvpak against each peer.

class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that logs stay plain text.
  ratio_reporter() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}

  // Seconds per iteration; Finalize multiplies by 1e3 to print milliseconds.
  struct best {
    double real = 0, cpu = 0;
  };
  // ours and peer must be spelled exactly like the registered benchmark names. target is free text
  // for the last column and nothing tests it.
  struct pair {
    std::string ours, peer, target;
  };

  void add_pair(std::string ours, std::string peer, std::string target = "") {
    pairs_.push_back({std::move(ours), std::move(peer), std::move(target)});
  }

  // Called as results come in, possibly several times for one benchmark. Keeps the smallest times
  // and then passes the runs on, so the usual console table still appears.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Leaves out aggregates such as mean and median, which repetitions add, along with failed
      // runs and runs without iterations, which would divide by zero.
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      const double real = r.real_accumulated_time / static_cast<double>(r.iterations);
      const double cpu = r.cpu_accumulated_time / static_cast<double>(r.iterations);
      // Keyed by the bare function name. The full name would carry suffixes such as
      // "/iterations:1" or "/8/real_time", and the names given to add_pair would not match.
      auto [it, fresh] = best_.try_emplace(r.run_name.function_name, best{real, cpu});
      if (!fresh) {
        // Real and CPU time are minimised separately, so the two may come from different
        // repetitions.
        it->second.real = std::min(it->second.real, real);
        it->second.cpu = std::min(it->second.cpu, cpu);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatios kvpak/peer (best time of each; below 1 means kvpak is faster)\n");
    std::printf("%-34s %-34s %10s %10s %9s  %s\n", "kvpak", "peer", "real", "cpu", "ratio", "target");
    for (const pair& p : pairs_) {
      const auto a = best_.find(p.ours), b = best_.find(p.peer);
      if (a == best_.end() && b == best_.end()) continue;  // neither was run (--benchmark_filter)
      if (a == best_.end() || b == best_.end()) {
        std::printf("%-34s %-34s (one of them failed or was not run)\n", p.ours.c_str(), p.peer.c_str());
        continue;
      }
      // The ratio uses real time only: 4.2 ms against 8.4 ms prints 0.500. The next row holds the
      // peer's own times.
      std::printf("%-34s %-34s %8.3fms %8.3fms %9.3f  %s\n", p.ours.c_str(), p.peer.c_str(), a->second.real * 1e3,
                  a->second.cpu * 1e3, a->second.real / b->second.real, p.target.c_str());
      std::printf("%-34s %-34s %8.3fms %8.3fms %9s\n", "", "", b->second.real * 1e3, b->second.cpu * 1e3, "");
    }
    std::fflush(stdout);
  }

 private:
  std::map<std::string, best> best_;
  std::vector<pair> pairs_;
};

// Removes the flag from argv, because main later rejects whatever the benchmark library does not
// know. A bare "--name" sets only *present; "--name=value" also returns the value, and the last
// one wins when a flag is repeated.
std::string take_flag(int& argc, char** argv, const std::string& name, bool* present = nullptr) {
  std::string value;
  if (present) *present = false;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--" + name) {
      if (present) *present = true;
    } else if (arg.rfind("--" + name + "=", 0) == 0) {
      // The 3 stands for "--" and "=": for "entries" the value starts at 7 + 3 = 10, the length of
      // "--entries=".
      value = arg.substr(name.size() + 3);
      if (present) *present = true;
    } else {
      // Moves the kept arguments down in place. `out` never passes i, so no argument is
      // overwritten before it has been read.
      argv[out++] = argv[i];
    }
  }
  argc = out;
  // Keeps argv ended by a null pointer, as C requires. The index is at most the old argc, where a
  // null already stood.
  argv[argc] = nullptr;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before anything else, so a child makes no files and starts no benchmark library;
  // either would add to the peak memory it reports.
  bool child = false;
  const std::string child_arg = take_flag(argc, argv, "stream-child", &child);
  if (child) {
    // Split at the first colon: the reader's name has none, while the path may contain some.
    const auto colon = child_arg.find(':');
    try {
      return stream_child(child_arg.substr(0, colon), child_arg.substr(colon + 1));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "streaming failed: %s\n", e.what());
      return 1;
    }
  }
  bool entries_given = false, corpus_given = false, keep = false, stream_given = false;
  const std::string stream_arg = take_flag(argc, argv, "stream-mib", &stream_given);
  const std::size_t stream_mib = stream_given ? std::stoul(stream_arg) : 300;
  const std::string entries_arg = take_flag(argc, argv, "entries", &entries_given);
  std::string corpus = take_flag(argc, argv, "corpus", &corpus_given);
  take_flag(argc, argv, "keep", &keep);
  if (!corpus_given) corpus = "/usr/share/games/wesnoth/1.16";
  if (corpus == "none" || !fs::is_directory(corpus)) {
    if (corpus_given && corpus != "none") std::fprintf(stderr, "no folder %s: corpus benchmarks skipped\n", corpus.c_str());
    // From here on an empty string means no corpus. The message above appears only when the user
    // named a folder that is not there, not when the default is absent.
    corpus.clear();
  }
  const std::size_t entries = entries_given ? std::stoul(entries_arg) : 100000;

  // Takes the library's own flags out of argv. This program's flags must be gone by now, as
  // anything left makes the next line end the run.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!PHYSFS_init(argv[0])) {
    std::fprintf(stderr, "PHYSFS_init failed\n");
    return 1;
  }

  workspace w;
  // Set before any file is made, so that --keep also holds when the setup fails halfway.
  w.keep = keep;
  try {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvpak-bench-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer, and
    // `pattern` holds the real path afterwards.
    if (!::mkdtemp(pattern.data())) fail("cannot make a temporary folder");
    w.dir = pattern;
    std::fprintf(stderr, "making %zu files and their archives in %s\n", entries, w.dir.c_str());
    make_small_sets(w, entries);
    if (!corpus.empty()) {
      std::fprintf(stderr, "packing %s\n", corpus.c_str());
      make_corpus_set(w, corpus);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "setting up failed: %s\n", e.what());
    // Returning destroys w, which removes the partly filled folder unless --keep was given.
    return 1;
  }
  std::fprintf(stderr, "%s: %zu entries, %llu bytes; pak %llu bytes, zip %llu bytes\n", w.small.label.c_str(),
               w.small.names.size(), static_cast<unsigned long long>(w.small.content_bytes),
               static_cast<unsigned long long>(fs::file_size(w.small.pak)),
               static_cast<unsigned long long>(fs::file_size(w.small.zip)));
  if (w.have_corpus)
    std::fprintf(stderr, "corpus %s: %zu entries, %llu bytes; pak %llu bytes, zip %llu bytes\n", corpus.c_str(),
                 w.corpus.names.size(), static_cast<unsigned long long>(w.corpus.content_bytes),
                 static_cast<unsigned long long>(fs::file_size(w.corpus.pak)),
                 static_cast<unsigned long long>(fs::file_size(w.corpus.zip)));

  ratio_reporter reporter;
  const auto ms = benchmark::kMillisecond;
  const std::string s = w.small.label;

  // The arguments after the function are passed to it on each run. The pointer leads into w, which
  // lives until main returns.
  benchmark::RegisterBenchmark(("open/" + s + "/kvpak").c_str(), opening_kvpak, &w.small)->Unit(ms);
  benchmark::RegisterBenchmark(("open/" + s + "/kvpak_factory").c_str(), opening_kvpak_factory, &w.small)->Unit(ms);
  benchmark::RegisterBenchmark(("open/" + s + "/libzip").c_str(), opening_libzip, &w.small)->Unit(ms);
  // PhysFS takes seconds to mount 100,000 entries: one mount per repetition is enough.
  benchmark::RegisterBenchmark(("open/" + s + "/physfs").c_str(), opening_physfs, &w.small)->Unit(ms)->Iterations(1);
  reporter.add_pair("open/" + s + "/kvpak", "open/" + s + "/libzip", "<= 0.5");
  reporter.add_pair("open/" + s + "/kvpak", "open/" + s + "/physfs");
  reporter.add_pair("open/" + s + "/kvpak_factory", "open/" + s + "/libzip", "(before)");

  const std::string l = "lookup1000/" + s;
  benchmark::RegisterBenchmark((l + "/kvpak_nocase").c_str(), lookup_kvpak, &w.lookups)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((l + "/kvpak_factory_nocase").c_str(), lookup_kvpak_factory, &w.lookups)->Unit(benchmark::kMicrosecond);
  // The last argument is `nocase`: true here, false in the next line, for two benchmarks from one
  // function.
  benchmark::RegisterBenchmark((l + "/libzip_nocase").c_str(), lookup_libzip, &w.lookups, true)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((l + "/libzip_exact").c_str(), lookup_libzip, &w.lookups, false)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((l + "/physfs_exact").c_str(), lookup_physfs, &w.lookups)->Unit(benchmark::kMicrosecond);
  reporter.add_pair(l + "/kvpak_nocase", l + "/libzip_nocase");
  reporter.add_pair(l + "/kvpak_nocase", l + "/libzip_exact", "<= 1");
  reporter.add_pair(l + "/kvpak_nocase", l + "/physfs_exact");
  reporter.add_pair(l + "/kvpak_factory_nocase", l + "/libzip_nocase", "(before)");

  benchmark::RegisterBenchmark(("read_all/" + s + "/kvpak").c_str(), read_all_kvpak, &w.small)->Unit(ms);
  benchmark::RegisterBenchmark(("read_all/" + s + "/kvpak_factory").c_str(), read_all_kvpak_factory, &w.small)->Unit(ms);
  benchmark::RegisterBenchmark(("read_all/" + s + "/libzip").c_str(), read_all_libzip, &w.small)->Unit(ms);
  // The mount is not timed but still has to be waited for in each iteration, so one iteration
  // keeps the run short.
  benchmark::RegisterBenchmark(("read_all/" + s + "/physfs").c_str(), read_all_physfs, &w.small)->Unit(ms)->Iterations(1);
  reporter.add_pair("read_all/" + s + "/kvpak", "read_all/" + s + "/libzip", "<= 1");
  reporter.add_pair("read_all/" + s + "/kvpak", "read_all/" + s + "/physfs", "<= 1");
  reporter.add_pair("read_all/" + s + "/kvpak_factory", "read_all/" + s + "/libzip", "(before)");
  // Threads: one opened package, every entry; the timing is the wall clock.
  const archive_set* threaded = w.have_corpus ? &w.corpus : &w.small;
  const std::string t = "read_all_threads/" + threaded->label + "/kvpak";
  // The count is put in the name because best_ is keyed by the function name, which leaves out
  // Arg; otherwise both runs would share one key. Wall-clock time is used because the work happens
  // in threads other than the one being timed.
  for (int n : {1, 8})
    benchmark::RegisterBenchmark((t + "_" + std::to_string(n)).c_str(), read_all_kvpak_threads, threaded)
        ->Arg(n)->Unit(ms)->UseRealTime();
  // Here the "peer" is the same reader with one thread: a ratio of 0.2 means that 8 threads take a
  // fifth of the time.
  reporter.add_pair(t + "_8", t + "_1", "<= 0.2 (8 threads >= 5x)");

  if (w.have_corpus) {
    benchmark::RegisterBenchmark("open/corpus/kvpak", opening_kvpak, &w.corpus)->Unit(ms);
    benchmark::RegisterBenchmark("open/corpus/kvpak_factory", opening_kvpak_factory, &w.corpus)->Unit(ms);
    benchmark::RegisterBenchmark("open/corpus/libzip", opening_libzip, &w.corpus)->Unit(ms);
    benchmark::RegisterBenchmark("open/corpus/physfs", opening_physfs, &w.corpus)->Unit(ms);
    benchmark::RegisterBenchmark("read_all/corpus/kvpak", read_all_kvpak, &w.corpus)->Unit(ms);
    benchmark::RegisterBenchmark("read_all/corpus/kvpak_factory", read_all_kvpak_factory, &w.corpus)->Unit(ms);
    benchmark::RegisterBenchmark("read_all/corpus/libzip", read_all_libzip, &w.corpus)->Unit(ms);
    benchmark::RegisterBenchmark("read_all/corpus/physfs", read_all_physfs, &w.corpus)->Unit(ms);
    reporter.add_pair("open/corpus/kvpak", "open/corpus/libzip");
    reporter.add_pair("open/corpus/kvpak", "open/corpus/physfs");
    reporter.add_pair("read_all/corpus/kvpak", "read_all/corpus/libzip", "<= 1");
    reporter.add_pair("read_all/corpus/kvpak", "read_all/corpus/physfs", "<= 1");
    reporter.add_pair("open/corpus/kvpak_factory", "open/corpus/libzip", "(before)");
    reporter.add_pair("read_all/corpus/kvpak_factory", "read_all/corpus/libzip", "(before)");
  }

  // All pairs have been added by now, since the reporter prints the ratios in Finalize, at the end
  // of this call.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // --stream-mib=0 leaves this part out. A failure here is printed but does not change the exit
  // code, as the benchmarks above have already reported.
  if (stream_mib > 0) {
    try {
      stream_large_entry(w, stream_mib);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "streaming benchmark failed: %s\n", e.what());
    }
  }
  PHYSFS_deinit();
  return 0;
}
