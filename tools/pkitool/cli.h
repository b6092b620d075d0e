// The conventions every pkitool command follows, in one place:
//
//  - exit status: 0 success, 1 a negative answer (not valid, wrong password,
//    not found), 2 a usage or input error;
//  - the common options --settings DIR, --quiet and --verbose, taken before
//    the command ("pkitool --settings DIR trust list") or among its options;
//  - streams: results (verdicts, lists, JSON, confirmations) go to standard
//    output; the library's log, notes, warnings and errors to standard error.
//    --quiet leaves out the log and the notes; --verbose adds the library's
//    log to commands that do not show it by default;
//  - a settings folder given with --settings must exist; only the default
//    folder is created, and only by a command that writes into it;
//  - "-" as a file argument means standard input (or standard output for a
//    file that is written).
#ifndef PKITOOL_CLI_H
#define PKITOOL_CLI_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace pkitool {

enum Exit : int { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

struct CommonOptions {
  std::optional<std::string> settings;
  bool quiet = false;
  bool verbose = false;
};

// The common options of this run; main fills them from the arguments before
// the command, each command's parser from its own.
CommonOptions& Common();

// Takes the common option at argv[i] ("--settings DIR", "--settings=DIR",
// "--quiet", "-q", "--verbose", "-v"), advancing i past its value.
// 1: taken; 0: not a common option; -1: the value is missing (a message
// naming `command` is printed).
int TakeCommonOption(const char* command, int argc, char** argv, int& i);

// Whether `arg` is the option `name`, alone or as "name=VALUE".
bool IsOption(const std::string& arg, const char* name);
// The value of the option `name` at argv[i], given as "--name VALUE" (i is
// advanced past the value) or "--name=VALUE". False when argv[i] is not
// that option or its value is missing.
bool OptionValue(const char* name, int argc, char** argv, int& i, std::string& out);

// The help lines of the common options, for each command's --help.
extern const char kCommonOptionsHelp[];

// The settings folder of this run. An explicit --settings folder must be an
// existing folder; the default one (the user's ~/.pki) is created, for the
// user alone, when `create` is set. False, with the reason in `error`,
// otherwise (an input error, exit status 2).
bool SettingsFolder(bool create, std::string& folder, std::string& error);

// Whether the library's log is shown: by default for commands that narrate
// (verify), with --verbose for the others; never with --quiet.
bool ShowLibraryLog(bool byDefault);

// A note on standard error, left out with --quiet.
void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True when standard output is a terminal that takes colour (and NO_COLOR is
// not set).
bool ColourOutput();

}  // namespace pkitool

#endif
