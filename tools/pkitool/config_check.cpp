/*
 * Splits a configuration text into lines with their byte offsets, classifies each one with the
 * library's ClassifyLine, and turns what it finds into findings with a 1-based line and column:
 * syntax errors, unknown or wrongly cased keys, duplicates, values that are no number or out of
 * range, and malformed list items. SetConfigKey and UnsetConfigKey use the same split and build
 * the new text by cutting the original at those offsets, so bytes outside the touched lines keep
 * their exact values. Key lookup tries the record's keys, then the engine's keys, and only then
 * names that differ in case.
 */
#include "config_check.h"

#include <strings.h>

#include <map>
#include <optional>

#include "pki/config/config_document.h"
#include "pki/config/engine_settings.h"
#include "pki/config/settings.h"

namespace pkitool {

namespace {

using pki::config::ConfigLine;
using pki::config::KeyKind;
using pki::config::KnownKey;

// One line of a text: where its bytes are, and how the library reads it.
struct RawLine {
  // 1-based, counting every line, comments and empty ones included.
  uint32_t number = 0;
  size_t start = 0;      // first byte
  // Because the CR is counted, start + length lands on the LF, so the splice code can cut the text
  // there.
  size_t length = 0;     // bytes before the LF (a CR included)
  bool hasLf = false;
  ConfigLine parsed;     // empty lines count as comments
};

std::vector<RawLine> SplitLines(std::string_view text) {
  std::vector<RawLine> lines;
  size_t start = 0;
  uint32_t number = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    RawLine line;
    line.number = ++number;
    line.start = start;
    line.hasLf = lf != std::string_view::npos;
    line.length = (line.hasLf ? lf : text.size()) - start;
    std::string_view content = text.substr(start, line.length);
    // The CR is dropped before classifying so that it does not become part of the value.
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    // The library drops lines of no bytes at all; they read as nothing.
    line.parsed = pki::config::ClassifyLine(std::string(content));
    // Only a line of no bytes at all counts here; a line holding just a CR has length 1 and keeps
    // its classification.
    if (line.length == 0) line.parsed.comment = true;
    start += line.length + (line.hasLf ? 1 : 0);
    const bool last = !line.hasLf;
    lines.push_back(std::move(line));
    // A line without a LF can only be the last one.
    if (last) break;
  }
  return lines;
}

size_t SkipBlanks(std::string_view text, size_t from) {
  while (from < text.size() && (text[from] == ' ' || text[from] == '\t')) ++from;
  return from;
}

// Where the value of an entry line starts (0-based).
size_t ValueStart(std::string_view line) {
  const size_t equals = line.find('=');
  return equals == std::string_view::npos ? 0 : SkipBlanks(line, equals + 1);
}

std::string_view Trim(std::string_view text) {
  const size_t first = SkipBlanks(text, 0);
  text.remove_prefix(first);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Blanks around the number are trimmed first. kSigned is parsed as signed; every other kind is
// parsed as unsigned.
bool IsNumber(std::string_view text, KeyKind kind) {
  return kind == KeyKind::kSigned ? pki::config::ParseSigned(Trim(text)).has_value()
                                  : pki::config::ParseUnsigned(Trim(text)).has_value();
}

// Why one list item is malformed; empty when it is fine.
std::string CheckItem(KeyKind kind, std::string_view item) {
  // kTextList items only need "://". For kPkcs11List, "1;/lib/x.so;Card;3" splits into four
  // fields, and enabled and slot id must be numbers. kResponderList checks only the part before
  // the first ';'; the URL is not looked at.
  switch (kind) {
    case KeyKind::kTextList:
      if (item.find("://") == std::string_view::npos) {
        return "list item '" + std::string(item) +
               "' is not an LDAP URL (items are separated by \",\"; write a comma inside a URL as %2C)";
      }
      return "";
    case KeyKind::kPkcs11List: {
      std::vector<std::string_view> fields;
      size_t start = 0;
      for (;;) {
        const size_t semicolon = item.find(';', start);
        fields.push_back(item.substr(start, semicolon == std::string_view::npos ? item.npos : semicolon - start));
        // Splitting stops at four fields, so the fourth takes the rest: "1;a;b;2;x" has "2;x" as
        // slot id, which is no number. "1;a;b" has only three fields and fails.
        if (semicolon == std::string_view::npos || fields.size() == 4) break;
        start = semicolon + 1;
      }
      if (fields.size() != 4 || !IsNumber(fields[0], KeyKind::kUnsigned) ||
          !IsNumber(fields[3], KeyKind::kUnsigned)) {
        return "list item '" + std::string(item) +
               "' is not 'enabled;module path;entry text;slot id' with numbers for enabled and slot id";
      }
      return "";
    }
    case KeyKind::kResponderList: {
      const size_t semicolon = item.find(';');
      if (semicolon == std::string_view::npos || !IsNumber(item.substr(0, semicolon), KeyKind::kUnsigned)) {
        return "list item '" + std::string(item) + "' is not 'enabled;url' with a number for enabled";
      }
      return "";
    }
    case KeyKind::kUnsigned:
    case KeyKind::kSigned:
      return "";
  }
  return "";
}

std::string NumberProblem(const KnownKey& key, std::string_view value) {
  return "'" + std::string(value) + "' is not a whole number " + pki::config::RangeText(key) +
         "; the library reads it as 0";
}

// A number of the key's kind that lies outside the key's range.
bool OutOfRange(const KnownKey& key, std::string_view item) {
  // No number at all counts as not out of range, so callers test IsNumber first.
  const std::optional<int64_t> number = pki::config::NumberOf(key, Trim(item));
  return number && (*number < key.min || *number > key.max);
}

// The findings about the value of one known key's line.
void CheckEntryValue(const KnownKey& key, const RawLine& line, std::string_view lineText,
                     std::vector<ConfigFinding>& out) {
  // A number key must have exactly one item. A list item is searched for in the value from just
  // past the previous match, so a repeated item gets its own column; an item that is not found
  // falls back to the start of the value and leaves the cursor where it was.
  const auto& items = line.parsed.entry->items;
  const size_t valueAt = ValueStart(lineText);
  const std::string_view value = line.parsed.entry->value;
  auto add = [&](size_t at, std::string message) {
    out.push_back({line.number, static_cast<uint32_t>(at + 1), false, std::move(message), std::string(lineText)});
  };
  if (key.kind == KeyKind::kUnsigned || key.kind == KeyKind::kSigned) {
    if (items.size() != 1 || !IsNumber(items.front(), key.kind)) {
      add(valueAt, NumberProblem(key, value));
    } else if (OutOfRange(key, items.front())) {
      add(valueAt, "'" + std::string(value) + "' is out of range (" + pki::config::RangeText(key) +
                       "); the library uses the default " + std::string(key.defaultText));
    }
    return;
  }
  size_t cursor = 0;
  for (const std::string& item : items) {
    const size_t at = value.find(item, cursor);
    cursor = at == std::string_view::npos ? cursor : at + item.size();
    if (std::string problem = CheckItem(key.kind, item); !problem.empty()) {
      add(valueAt + (at == std::string_view::npos ? 0 : at), std::move(problem));
    }
  }
}

// The line as the file holds it, without its CR, for findings and for comparing.
std::string LineText(std::string_view text, const RawLine& line) {
  std::string_view raw = text.substr(line.start, line.length);
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  return std::string(raw);
}

// The line end the file uses (that of its first line); a file without one
// gets CRLF, as the library writes its files.
std::string_view LineEndOf(std::string_view text) {
  // Only the first line decides: "a=1\nb=2\r\n" gives "\n".
  const size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return "\r\n";
  return lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
}

}  // namespace

const KnownKey* FindExactConfigKey(std::string_view name) {
  // The record's keys take precedence over the engine's keys when both hold a name.
  if (const KnownKey* known = pki::config::FindKnownKey(name)) return known;
  // The engine's settings beside the record's keys.
  for (const KnownKey& key : pki::config::kEngineKeys) {
    if (name == key.key) return &key;
  }
  return nullptr;
}

const KnownKey* FindConfigKey(std::string_view name) {
  if (const KnownKey* exact = FindExactConfigKey(name)) return exact;
  // A name that differs only in case.
  const auto similar = [&](const auto& table) -> const KnownKey* {
    for (const KnownKey& key : table) {
      if (name.size() == key.key.size() && strncasecmp(name.data(), key.key.data(), name.size()) == 0) return &key;
    }
    return nullptr;
  };
  if (const KnownKey* key = similar(pki::config::kConfigDefaults)) return key;
  return similar(pki::config::kEngineKeys);
}

std::string CheckConfigValue(const KnownKey& key, std::string_view value) {
  // Checks a value given on the command line before it is written. CR, LF and '#' are refused
  // because the written line would be broken or cut off at the comment. A number out of range is
  // refused here, while in a file it only gets a warning; for a list, the first bad item's problem
  // is returned.
  if (value.find_first_of("\r\n#") != std::string_view::npos) {
    return "a value cannot hold a line break or \"#\" (which starts a comment)";
  }
  if (key.kind == KeyKind::kUnsigned || key.kind == KeyKind::kSigned) {
    const std::vector<std::string> items = pki::config::SplitList(value);
    if (items.size() != 1 || !IsNumber(items.front(), key.kind) || OutOfRange(key, items.front())) {
      return "expected a whole number " + pki::config::RangeText(key);
    }
    return "";
  }
  for (const std::string& item : pki::config::SplitList(value)) {
    if (std::string problem = CheckItem(key.kind, item); !problem.empty()) return problem;
  }
  return "";
}

std::vector<ConfigFinding> CheckConfigText(std::string_view text) {
  std::vector<ConfigFinding> findings;
  // Only known keys are entered, so an unknown key set twice gets two "unknown key" findings and
  // no "duplicate" one.
  std::map<std::string, uint32_t> firstLine;  // key -> the line that counts
  for (const RawLine& line : SplitLines(text)) {
    if (line.parsed.comment) continue;
    const std::string lineText = LineText(text, line);
    if (line.parsed.error) {
      // Only text before the first '#' is searched, so an '=' inside a comment does not pick the
      // message.
      const bool hasEquals = lineText.substr(0, lineText.find('#')).find('=') != std::string::npos;
      findings.push_back({line.number, static_cast<uint32_t>(line.parsed.errorPosition + 1), true,
                          hasEquals ? "syntax error: no value after '='; the library ignores this line"
                                    : "syntax error: expected 'KEY = VALUE'; the library ignores this line",
                          lineText});
      continue;
    }
    const std::string& key = line.parsed.entry->key;
    const uint32_t keyColumn = static_cast<uint32_t>(SkipBlanks(lineText, 0) + 1);
    const KnownKey* known = FindExactConfigKey(key);
    if (known == nullptr) {
      const KnownKey* similar = FindConfigKey(key);
      findings.push_back({line.number, keyColumn, false,
                          similar != nullptr
                              ? "unknown key '" + key + "'; keys are case-sensitive: did you mean '" +
                                    std::string(similar->key) + "'? The library ignores this line"
                              : "unknown key '" + key + "'; the library ignores this line",
                          lineText});
      continue;
    }
    // emplace keeps the first line's number; later lines with the key get isFirst false and point
    // back to it.
    const auto [first, isFirst] = firstLine.emplace(key, line.number);
    if (!isFirst) {
      findings.push_back({line.number, keyColumn, false,
                          "duplicate key '" + key + "': line " + std::to_string(first->second) +
                              " sets it and wins; this line has no effect",
                          lineText});
    }
    // A duplicate line still gets its value checked, although it has no effect.
    CheckEntryValue(*known, line, lineText, findings);
  }
  return findings;
}

void PrintConfigFindings(FILE* stream, const std::string& prefix, const std::string& file,
                         const std::vector<ConfigFinding>& findings) {
  for (const ConfigFinding& finding : findings) {
    // Example: "pkitool config show: warning: /home/u/.pki/pki_config:3:15: message", followed by
    // the line indented by four spaces.
    std::fprintf(stream, "%s: warning: %s:%u:%u: %s\n    %s\n", prefix.c_str(), file.c_str(), finding.line,
                 finding.column, finding.message.c_str(), finding.text.c_str());
  }
}

ConfigEdit SetConfigKey(std::string_view text, std::string_view key, std::string_view value) {
  ConfigEdit edit;
  for (const RawLine& line : SplitLines(text)) {
    // The key must match exactly, case included. Only the first matching line is rewritten; later
    // duplicates stay as they are.
    if (!line.parsed.entry || line.parsed.entry->key != key) continue;
    // The first line of the key is the one that counts: it takes the value
    // and keeps its trailing comment and its CR.
    const std::string_view raw = text.substr(line.start, line.length);
    const bool cr = !raw.empty() && raw.back() == '\r';
    const std::string old = LineText(text, line);
    std::string replacement = std::string(key) + " = " + std::string(value);
    // Example: "LdapTimeout = 5   # secs" set to 9 becomes "LdapTimeout = 9   # secs", keeping the
    // blanks before '#'. "LdapTimeout = 5# x" has none, so one space is put in: "LdapTimeout = 9 #
    // x".
    if (const size_t hash = old.find('#'); hash != std::string::npos) {
      size_t commentStart = hash;
      while (commentStart > 0 && (old[commentStart - 1] == ' ' || old[commentStart - 1] == '\t')) --commentStart;
      replacement += commentStart < hash ? old.substr(commentStart) : " " + old.substr(hash);
    }
    if (cr) replacement += '\r';
    edit.text = std::string(text.substr(0, line.start)) + replacement + std::string(text.substr(line.start + line.length));
    edit.lines.push_back(line.number);
    return edit;
  }
  // No line sets the key. A text that does not end in LF gets the file's line end first, so the
  // new line is never joined to the last one.
  const std::string_view lineEnd = LineEndOf(text);
  edit.text = std::string(text);
  if (!edit.text.empty() && edit.text.back() != '\n') edit.text += lineEnd;
  edit.text += std::string(key) + " = " + std::string(value) + std::string(lineEnd);
  uint32_t count = 0;
  for (const char c : edit.text) count += c == '\n' ? 1 : 0;
  edit.lines.push_back(count);
  edit.appended = true;
  return edit;
}

// Copies the text between the removed lines; each removed line goes with its LF. When the last
// line has no LF and is removed, the LF of the line before stays. With no matching line the text
// is unchanged and `lines` is empty.
ConfigEdit UnsetConfigKey(std::string_view text, std::string_view key) {
  ConfigEdit edit;
  size_t kept = 0;
  for (const RawLine& line : SplitLines(text)) {
    if (!line.parsed.entry || line.parsed.entry->key != key) continue;
    edit.text += std::string(text.substr(kept, line.start - kept));
    kept = line.start + line.length + (line.hasLf ? 1 : 0);
    edit.lines.push_back(line.number);
  }
  edit.text += std::string(text.substr(kept));
  return edit;
}

}  // namespace pkitool
