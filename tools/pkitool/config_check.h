// Checks a pki_config text line by line, the way the library reads it, and
// edits one key's line while keeping every other byte of the file.
//
// The library reads leniently: a value that is no number reads as 0, an
// unknown (or misspelled) key is ignored, of several lines with one key the
// first counts, a malformed list item reads as zeros and empty texts. The
// checks name each of those places so that an administrator sees what the
// library will make of a hand-edited file.
#ifndef PKITOOL_CONFIG_CHECK_H
#define PKITOOL_CONFIG_CHECK_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pki/config/config_defaults.h"

namespace pkitool {

struct ConfigFinding {
  uint32_t line = 0;    // 1-based, every line of the file counted
  uint32_t column = 0;  // 1-based
  bool syntax = false;  // a line the library cannot read at all
  std::string message;
  std::string text;     // the line as the file holds it
};

// Every finding in `text`, in line order.
std::vector<ConfigFinding> CheckConfigText(std::string_view text);

// Prints each finding as "PREFIX: warning: FILE:LINE:COLUMN: message" with
// the line's text below it.
void PrintConfigFindings(FILE* stream, const std::string& prefix, const std::string& file,
                         const std::vector<ConfigFinding>& findings);

// Why `value` does not read as a value of `key`; empty when it does.
std::string CheckConfigValue(const pki::config::KnownKey& key, std::string_view value);

// The known key named `name`; a name that differs only in case is taken too.
// The key of that exact name (the record's keys and the engine's settings),
// or null.
const pki::config::KnownKey* FindExactConfigKey(std::string_view name);
const pki::config::KnownKey* FindConfigKey(std::string_view name);

// One edit of a configuration text.
struct ConfigEdit {
  std::string text;                 // the whole new text
  std::vector<uint32_t> lines;      // the lines changed, removed or added (1-based)
  bool appended = false;
};

// Sets `key` to `value`: the first line that sets the key (the one that
// counts) is replaced, keeping its trailing comment and line end; without
// such a line "KEY = VALUE" is appended. No other byte changes.
ConfigEdit SetConfigKey(std::string_view text, std::string_view key, std::string_view value);

// Removes every line that sets `key` (so that no later one takes over).
ConfigEdit UnsetConfigKey(std::string_view text, std::string_view key);

}  // namespace pkitool

#endif
