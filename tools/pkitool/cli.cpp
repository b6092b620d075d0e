/*
 * Keeps the run's common options in one function-local static record and parses them out of argv,
 * then answers from that record where the settings folder is, whether the library's log and the
 * notes reach stderr, and whether stdout gets colour. Command parsers call TakeCommonOption and
 * OptionValue at each argv index; both move i past a separate value. SettingsFolder,
 * ShowLibraryLog and Note read only what was stored, so they see just the options parsed before
 * they are called.
 */
#include "cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "tool_support.h"

namespace pkitool {

const char kCommonOptionsHelp[] =
    "  --settings DIR   settings folder (default: the user's, ~/.pki); a folder\n"
    "                   given here must exist\n"
    "  --quiet, -q      leave out the library's log and the notes on stderr\n"
    "  --verbose, -v    show the library's log on stderr\n";

// Created on the first call and shared by every caller, so main and each command's parser fill the
// same record.
CommonOptions& Common() {
  static CommonOptions options;
  return options;
}

// rfind with position 0 tests only for a prefix: for name "--host", "--host=x" matches but
// "--hostname" does not.
bool IsOption(const std::string& arg, const char* name) {
  return arg == name || arg.rfind(std::string(name) + "=", 0) == 0;
}

bool OptionValue(const char* name, int argc, char** argv, int& i, std::string& out) {
  const std::string arg = argv[i];
  if (arg == name) {
    // When "--name" is the last argument there is no value: false, and i is not moved. "--name="
    // gives an empty value and true.
    if (i + 1 >= argc) return false;
    out = argv[++i];
    return true;
  }
  const std::string prefix = std::string(name) + "=";
  if (arg.rfind(prefix, 0) != 0) return false;
  out = arg.substr(prefix.size());
  return true;
}

// The flags return 1 without moving i. For --settings, i is moved past the folder, and whatever
// follows is taken as the folder, even "-q". An empty folder, given as "" or as "--settings=",
// gives -1.
int TakeCommonOption(const char* command, int argc, char** argv, int& i) {
  const std::string arg = argv[i];
  if (arg == "--quiet" || arg == "-q") {
    Common().quiet = true;
    return 1;
  }
  if (arg == "--verbose" || arg == "-v") {
    Common().verbose = true;
    return 1;
  }
  if (arg == "--settings") {
    if (i + 1 >= argc || argv[i + 1][0] == '\0') {
      // The space is left out for an empty command, as from main: "pkitool: --settings needs a
      // folder".
      std::fprintf(stderr, "pkitool%s%s: --settings needs a folder\n", *command ? " " : "", command);
      return -1;
    }
    Common().settings = argv[++i];
    return 1;
  }
  if (arg.rfind("--settings=", 0) == 0) {
    if (arg.size() == std::strlen("--settings=")) {
      std::fprintf(stderr, "pkitool%s%s: --settings needs a folder\n", *command ? " " : "", command);
      return -1;
    }
    Common().settings = arg.substr(std::strlen("--settings="));
    return 1;
  }
  return 0;
}

namespace {

// Creates `folder` and its missing parents, each for the user alone.
bool MakeFolder(const std::string& folder, std::string& error) {
  std::error_code code;
  std::filesystem::path made;
  // Builds the path one part at a time. For an absolute path the first part is "/", which is
  // already a folder. Each missing part is made with mode 0700, before the umask.
  for (const auto& part : std::filesystem::path(folder)) {
    made /= part;
    if (std::filesystem::is_directory(made, code)) continue;
    // EEXIST is let through because the part may have appeared since the test, or may exist as
    // something other than a folder; the check below catches the second case.
    if (mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      error = made.string() + ": " + std::strerror(errno);
      return false;
    }
  }
  if (!std::filesystem::is_directory(folder, code)) {
    error = folder + ": not a folder";
    return false;
  }
  return true;
}

}  // namespace

// A folder given with --settings is never created, whatever `create` says.
bool SettingsFolder(bool create, std::string& folder, std::string& error) {
  std::error_code code;
  if (Common().settings) {
    folder = *Common().settings;
    if (std::filesystem::is_directory(folder, code)) return true;
    error = std::filesystem::exists(folder, code) ? "the settings folder " + folder + " is not a folder"
                                                  : "the settings folder " + folder + " does not exist";
    return false;
  }
  folder = support::UserSettingsFolder();
  if (folder.empty()) {
    error = "no settings folder (the home folder is not known); use --settings DIR";
    return false;
  }
  // Without `create`, the default path is returned even when it does not exist, so callers must
  // cope with a missing folder.
  if (!create || std::filesystem::is_directory(folder, code)) return true;
  if (!MakeFolder(folder, error)) {
    error = "cannot create the settings folder: " + error;
    return false;
  }
  return true;
}

// --quiet wins over both the default and --verbose.
bool ShowLibraryLog(bool byDefault) { return !Common().quiet && (byDefault || Common().verbose); }

void Note(const char* format, ...) {
  if (Common().quiet) return;
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
}

// A NO_COLOR set to the empty string counts as unset, and so does a missing TERM.
bool ColourOutput() {
  const char* noColour = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  return isatty(STDOUT_FILENO) == 1 && (noColour == nullptr || *noColour == '\0') &&
         (term == nullptr || std::strcmp(term, "dumb") != 0);
}

}  // namespace pkitool
