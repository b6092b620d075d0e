/*
 * Parses pki_config text into ConfigLine records that keep each line's bytes, so Serialize can
 * write comments, spacing and unknown keys back unchanged. Parse splits at LF and classifies each
 * line, and Add indexes the first good line of each key. The writer operations change lines in
 * place or by flag and never erase from lines_, so every position in index_ stays valid.
 */
#include "pki/config/config_document.h"

#include <utility>

namespace pki::config {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsBlankOrCr(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && IsBlankOrCr(text.back())) text.remove_suffix(1);
  return text;
}

size_t SkipBlanks(std::string_view text, size_t from) {
  while (from < text.size() && IsBlank(text[from])) ++from;
  return from;
}

}  // namespace

// Example: " a, ,b ," gives the pieces " a", " ", "b " and "", of which only "a" and "b" remain;
// an empty value gives no items.
std::vector<std::string> SplitList(std::string_view value) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    std::string_view piece = value.substr(start, comma == std::string_view::npos ? value.npos : comma - start);
    piece.remove_prefix(SkipBlanks(piece, 0));
    piece = TrimRight(piece);
    if (!piece.empty()) items.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

ConfigLine ClassifyLine(std::string text) {
  ConfigLine line;
  line.text = std::move(text);
  const std::string_view all = line.text;

  const size_t first = SkipBlanks(all, 0);
  if (first == all.size() || all[first] == '#') {
    line.comment = true;
    return line;
  }

  // Everything from the first "#" on is a trailing comment.
  const std::string_view content = all.substr(0, all.find('#'));
  const size_t equals = content.find('=', first);
  // A CR is not blank to SkipBlanks, so "k =\rx" is a good line whose value becomes empty after
  // the cut at the CR, not an error.
  const size_t valueStart = equals == std::string_view::npos ? content.size() : SkipBlanks(content, equals + 1);
  if (equals == std::string_view::npos || valueStart == content.size()) {
    line.error = true;
    // Example: "LdapTimeout" alone gives position 11, and "k = # note" gives 4, the length of its
    // content "k = ".
    line.errorPosition = static_cast<int64_t>(content.size());
    return line;
  }

  ConfigEntry entry;
  entry.key = std::string(TrimRight(content.substr(first, equals - first)));
  std::string_view value = content.substr(valueStart);
  value = value.substr(0, value.find('\r'));
  entry.value = std::string(TrimRight(value));
  entry.items = SplitList(entry.value);
  line.entry = std::move(entry);
  return line;
}

ConfigDocument ConfigDocument::Parse(std::string_view text) {
  ConfigDocument document;
  size_t start = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    const size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    // A line of no bytes at all is dropped; a lone CR is a kept empty line.
    if (raw.empty()) continue;
    if (raw.back() == '\r') raw.remove_suffix(1);
    document.Add(ClassifyLine(std::string(raw)));
  }
  return document;
}

void ConfigDocument::Add(ConfigLine line) {
  if (line.entry) index_.emplace(line.entry->key, lines_.size());  // keeps the first
  lines_.push_back(std::move(line));
}

const ConfigLine* ConfigDocument::Find(const std::string& key) const {
  const auto it = index_.find(key);
  if (it == index_.end() || !lines_[it->second].entry) return nullptr;
  return &lines_[it->second];
}

std::optional<ConfigDocument::ErrorPlace> ConfigDocument::FirstError() const {
  uint32_t number = 0;
  for (const ConfigLine& line : lines_) {
    if (line.removed) continue;
    ++number;
    if (line.error) return ErrorPlace{number, line.errorPosition};
  }
  return std::nullopt;
}

void ConfigDocument::RemoveKey(const std::string& key) {
  for (ConfigLine& line : lines_) {
    // Every line of the key is marked, duplicates included, so no later line can resurface as the
    // key's first good line once the index entry is erased.
    if (line.entry && line.entry->key == key) line.removed = true;
  }
  index_.erase(key);
}

void ConfigDocument::ReplaceKey(const std::string& key, const std::string& value) {
  const auto it = index_.find(key);
  if (it == index_.end()) return;
  // Only the indexed first line is rewritten, and its trailing comment is lost; a value that
  // classifies as an error or a comment (empty, or containing "#") takes the key out of the index.
  lines_[it->second] = ClassifyLine(key + " = " + value);
  if (!lines_[it->second].entry) index_.erase(it);
}

void ConfigDocument::AppendKey(const std::string& key, const std::string& value) {
  ConfigLine line = ClassifyLine(key + " = " + value);
  const size_t position = lines_.size();
  lines_.push_back(std::move(line));
  // emplace leaves an existing index entry alone, so appending a key that is already present does
  // not change what Find returns.
  if (lines_.back().entry) index_.emplace(key, position);
}

std::string ConfigDocument::Serialize(std::string_view lineEnd) const {
  std::string out;
  for (const ConfigLine& line : lines_) {
    if (line.removed) continue;
    out += line.text;
    out += lineEnd;
  }
  return out;
}

}  // namespace pki::config
