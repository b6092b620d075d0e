// The parsed form of a pki_config text.
//
// The format is line based, 8-bit, without character-set conversion:
//   - lines end at LF; one CR at the end of a line is removed. A line that is
//     empty before that removal is dropped and does not count as a line; a
//     line made of a single CR is kept as an empty line;
//   - a line that is empty, blank (only blanks and tabs) or whose first
//     character other than blank and tab is "#" is a comment;
//   - otherwise everything from the first "#" on is a trailing comment. The
//     rest, the content, is "key = value" with optional blanks and tabs
//     around "="; key and value lose their trailing blanks, tabs and CRs, and
//     the value ends at the first CR. The key may be empty;
//   - a content without "=", or with nothing but blanks and tabs after it, is
//     a syntax error positioned at the length of the content (0-based);
//   - keys are case-sensitive; when a key occurs on several lines the first
//     good one counts;
//   - a value is also a list: split at ",", each item trimmed, empty items
//     dropped.
#ifndef PKI_CONFIG_CONFIG_DOCUMENT_H
#define PKI_CONFIG_CONFIG_DOCUMENT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pki::config {

struct ConfigEntry {
  std::string key;
  std::string value;               // the raw value text
  std::vector<std::string> items;  // the value read as a list
};

struct ConfigLine {
  std::string text;  // without its line end
  bool comment = false;
  bool error = false;
  int64_t errorPosition = -1;  // 0-based; -1 without an error
  std::optional<ConfigEntry> entry;  // only for lines that are neither comments nor errors
  bool removed = false;              // dropped by the writer; not written out
};

// Splits a value at "," into trimmed, non-empty items.
std::vector<std::string> SplitList(std::string_view value);

// Classifies one line (already without its LF and its one trailing CR).
ConfigLine ClassifyLine(std::string text);

class ConfigDocument {
 public:
  // Parses a whole text. Never fails; bad lines are kept as error lines.
  static ConfigDocument Parse(std::string_view text);

  const std::vector<ConfigLine>& Lines() const { return lines_; }

  // The first good line of `key`, or null.
  const ConfigLine* Find(const std::string& key) const;

  // The 1-based number of the first error line among the document's lines
  // (comments count, dropped empty lines do not) and its 0-based position;
  // nullopt when no line has an error.
  struct ErrorPlace {
    uint32_t line;
    int64_t position;
  };
  std::optional<ErrorPlace> FirstError() const;

  // Writer operations on the key index. Removing marks every good line of
  // the key as removed (usually just the first); replacing swaps its text for `key = value` in place;
  // appending adds a new line at the end. All keep the index current.
  void RemoveKey(const std::string& key);
  void ReplaceKey(const std::string& key, const std::string& value);
  void AppendKey(const std::string& key, const std::string& value);

  // The lines that are not removed, each followed by `lineEnd`.
  std::string Serialize(std::string_view lineEnd) const;

 private:
  void Add(ConfigLine line);

  std::vector<ConfigLine> lines_;
  std::map<std::string, size_t> index_;  // key -> position in lines_
};

}  // namespace pki::config

#endif
