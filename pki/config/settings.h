// The settings record PkiConfig and its conversion from and to a
// ConfigDocument.
//
// Reading: each known key takes its entry from the document, or its default
// text when the document has no good line for it. Numbers come from the first
// list item and must fill it entirely (an optional sign is accepted); an item
// that is no number leaves the field at 0. Lists take every item; compound
// items are split at ";" without trimming their fields.
//
// Writing: each field is formatted (numbers as signed decimal, lists joined
// with "," and no blank, compound fields joined with ";" with unsigned
// numbers; the commas of an LDAP URL as "%2C") and compared with the key's
// default text.
#ifndef PKI_CONFIG_SETTINGS_H
#define PKI_CONFIG_SETTINGS_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pki/config/config_defaults.h"
#include "pki/config/config_document.h"
#include "pki/pki.h"

namespace pki::config {

// Releases a record and every text and array it owns. Null does nothing.
void FreeConfigRecord(PkiConfig* config);

struct ConfigDeleter {
  void operator()(PkiConfig* config) const { FreeConfigRecord(config); }
};
using ConfigPtr = std::unique_ptr<PkiConfig, ConfigDeleter>;

// A whole list item as a number. Unsigned settings accept the range of both
// the unsigned and the signed 32-bit numbers, a negative number standing for
// its two's-complement value: the writer prints unsigned values above
// 2147483647 as negative numbers, and they read back unchanged.
std::optional<uint32_t> ParseUnsigned(std::string_view item);
std::optional<int32_t> ParseSigned(std::string_view item);

// The number a numeric key's item stands for, read as the key's kind reads
// it (an unsigned key's "-5" is 4294967291); none when it is no number.
std::optional<int64_t> NumberOf(const KnownKey& key, std::string_view item);
// "from MIN to MAX", the key's range as a user reads it.
std::string RangeText(const KnownKey& key);
// A numeric key's value from its items: the first item's number, 0 when that
// is no number, the key's default when it lies outside the key's range.
int64_t NumberFrom(const KnownKey& key, const std::vector<std::string>& items);
// One line for each key of `keys` whose line in the document holds a number
// outside the key's range (which therefore reads as the default):
// "Configuration: KEY = VALUE is out of range (from MIN to MAX); the default
// DEFAULT is used".
std::vector<std::string> OutOfRangeNotes(const ConfigDocument& document, const KnownKey* keys, size_t count);

// The number at the start of a compound field (blanks and tabs before it and
// anything after it are ignored); 0 when there is none. Too large values give
// 4294967295, negative ones their two's-complement value.
uint32_t ReadLeadingUnsigned(std::string_view text);

// Builds a record from the document, with defaults for keys it lacks. The
// record owns all its memory (malloc); throws std::bad_alloc.
ConfigPtr DocumentToConfig(const ConfigDocument& document);

// The text of `key`'s value in `config` as the writer formats it. `key` must
// be one of the known keys.
std::string FormatValue(const PkiConfig& config, std::string_view key);

// False when the record cannot be written faithfully: a count without its
// array, or a text holding a separator of the place it is written to, which
// would read back as something else. A line break would split the line and
// change other settings, "#" would start a comment: no text may hold them.
// A PKCS#11 module path or entry text may not hold "," or ";" (they would
// add entries or shift fields), an OCSP responder URL not "," (it would add
// a responder). LDAP URLs may hold commas: they are written as "%2C".
bool IsWritableRecord(const PkiConfig& config);

// Applies the record to the document, key by key in the writer's fixed
// order: a value equal to the key's default removes the key's line (every
// line of the key, when there are several, so that none takes over); a value
// whose items equal those of the existing line leaves that line untouched; a
// different value replaces the line in place; a key without a line is
// appended as "Key = value".
void ApplyConfig(const PkiConfig& config, ConfigDocument& document);

}  // namespace pki::config

#endif
