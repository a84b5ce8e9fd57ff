// kvpak extract PACKAGE [-C DIR] [NAME...] [--force]
//
// Recreates the entries as files below DIR, making folders from the backslashes in their
// names. Package names are untrusted: a name that could reach outside DIR, or that no file
// name here can hold, is refused with a message naming the entry (name_rules.h), and nothing is
// ever written through a link that stands inside DIR (target_dir.h). Existing files stay unless
// --force. Whatever is refused or fails, the rest is still extracted, and the exit status says
// that something was left out.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>

#include "cli/commands.h"
#include "cli/name_rules.h"
#include "cli/package_file.h"
#include "cli/report.h"
#include "cli/target_dir.h"
#include "cli/text.h"
#include "cli/units.h"

namespace cli {
namespace {

struct extract_options {
  std::string package;
  std::string dir = ".";
  std::vector<std::string> names;
  bool force = false;
};

// Whether `entry` is `wanted` or lies below it as a folder, comparing as readers do.
bool selected_by(const std::u16string& entry, const std::u16string& wanted) {
  const std::u16string e = fold(entry);
  if (e.size() < wanted.size() || e.compare(0, wanted.size(), wanted) != 0) return false;
  return e.size() == wanted.size() || e[wanted.size()] == u'\\' || wanted.empty() || wanted.back() == u'\\';
}

int run_extract(const extract_options& o) {
  auto file = open_package_file(o.package);
  if (!file) return exit_failed;
  const auto& entries = file->index.entries;

  // Which entries to take: all, or those named (and those below a named folder).
  std::vector<bool> take(entries.size(), o.names.empty());
  int status = exit_ok;
  for (const std::string& arg : o.names) {
    std::u16string wanted = fold(u16_from_arg(arg));
    for (auto& u : wanted)
      if (u == u'/') u = u'\\';
    bool any = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (selected_by(entries[i].name, wanted)) take[i] = any = true;
    }
    if (!any) {
      error(file->shown, "has no entry named '" + display_arg(arg) + "'");
      status = exit_failed;
    }
  }

  std::string why;
  auto target = target_dir::open(u16_from_arg(o.dir), why);
  if (!target) {
    error(display_arg(o.dir), "cannot be used as the target folder: " + why);
    return exit_failed;
  }

  std::size_t written = 0, refused = 0, failed = 0;
  std::uint64_t bytes = 0;
  std::vector<unsigned char> content;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!take[i]) continue;
    const std::u16string& name = entries[i].name;
    const std::string subject = file->shown + ": entry '" + display(name) + "'";
    if (auto unsafe = unsafe_reason(name)) {
      error(subject, "refused: " + *unsafe);
      ++refused;
      continue;
    }
    if (!read_entry(*file, i, content)) {
      ++failed;
      continue;
    }
    if (auto failure = target->write(components(name), content.data(), content.size(), o.force)) {
      error(subject, "not extracted: " + *failure);
      ++failed;
      continue;
    }
    ++written;
    bytes += content.size();
  }

  std::printf("extracted %s %s (%s) into %s", grouped(written).c_str(), written == 1 ? "file" : "files",
              human_size(bytes).c_str(), display_arg(o.dir).c_str());
  if (refused) std::printf("; %s refused", grouped(refused).c_str());
  if (failed) std::printf("; %s failed", grouped(failed).c_str());
  std::printf("\n");
  return refused || failed ? exit_failed : status;
}

}  // namespace

void add_extract_command(CLI::App& app, int& status) {
  auto o = std::make_shared<extract_options>();
  CLI::App* cmd = app.add_subcommand("extract", "Recreate a package's files below a folder");
  cmd->add_option("PACKAGE", o->package, "The package to extract")->required();
  cmd->add_option("NAME", o->names, "Only these entries, or the entries below these folders");
  cmd->add_option("-C,--directory", o->dir, "The folder to extract into (made when missing; default: .)");
  cmd->add_flag("-f,--force", o->force, "Replace files that exist already");
  cmd->footer(
      "Names that would reach outside the folder ('..', absolute names, drive letters) or that\n"
      "no file name can hold are refused, links inside the folder are never followed, and the\n"
      "rest is still extracted; the exit status is 1 when anything was refused or failed.\n\n"
      "Examples:\n"
      "  kvpak extract photos.dat -C restored\n"
      "  kvpak extract photos.dat -C restored 2023/summer --force");
  cmd->callback([o, &status] { status = run_extract(*o); });
}

}  // namespace cli
