/*
 * Converts between a parsed pki_config document and the PkiConfig record, whose arrays and texts
 * are malloc'd and released by FreeConfigRecord through ConfigPtr. DocumentToConfig walks
 * kConfigDefaults, takes each key's items from the document or from its default text, and stores
 * them through UnsignedField, SignedField or one of the list readers. Going the other way,
 * FormatValue renders one field as text, IsWritableRecord tells whether every text would read back
 * unchanged, and ApplyConfig compares each rendered value with the default and with the existing
 * line before removing, replacing or appending that line.
 */
#include "pki/config/settings.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "pki/config/config_defaults.h"

namespace pki::config {

namespace {

// The order in which the writer visits the keys; it decides the order of
// appended lines.
constexpr std::string_view kWriteOrder[] = {
    "LdapURLs",           "LdapTimeout",           "SshUseSystemTrusts",
    "SslUseSystemTrusts", "AllowMD5",              "AllowMD2",
    "PKCS11Providers",    "PKCS11ConnectOnInsert", "PKCS11DisconnectOnRemove",
    "PKCS11DisconnectDelay", "OCSPNonce",          "OCSPErrSec",
    "OCSPMaxAge",         "OCSPResponders",        "IncludeExpiredCerts",
    "LimitTLSClientAuthAlgs", "ValidateTrustAnchors", "DisableCache",
};
// Only the count is checked here. Each name must also be a key that FindKnownKey finds, because
// ApplyConfig uses its result without a null test.
static_assert(std::size(kWriteOrder) == kConfigDefaults.size());

// --- numbers ------------------------------------------------------------------

struct Magnitude {
  // Set only by a leading "-". A leading "+" is skipped and leaves it false.
  bool negative = false;
  uint64_t value = 0;  // saturates just above the 32-bit range
  // Count of decimal digits read; 0 means no number was found, whatever the sign.
  size_t digits = 0;
  // Index just past the last digit, so a caller can check whether the number filled the whole
  // text.
  size_t end = 0;      // where the number stopped
};

// Reads an optional sign and then decimal digits, starting at `from` and stopping at the first
// non-digit. For "-12x" it gives negative, value 12, digits 2 and end 3.
Magnitude ReadMagnitude(std::string_view text, size_t from) {
  Magnitude m;
  size_t i = from;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    m.negative = text[i] == '-';
    ++i;
  }
  // The cap is 8589934592, above 4294967295, so a value that is too large still compares greater
  // than either range limit, and value * 10 never overflows 64 bits.
  constexpr uint64_t kCap = uint64_t{1} << 33;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++m.digits) {
    m.value = m.value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (m.value > kCap) m.value = kCap;
  }
  m.end = i;
  return m;
}

// Wraps the magnitude modulo 2^32: 5 gives 4294967291, and 2147483648 gives 2147483648.
uint32_t TwosComplement(uint64_t magnitude) { return static_cast<uint32_t>(0u - static_cast<uint32_t>(magnitude)); }

// --- record memory ------------------------------------------------------------

template <typename T>
T* AllocateArray(size_t count) {
  // A zero count allocates nothing. calloc zeroes every entry, so any pointer not yet filled stays
  // null, and FreeConfigRecord can pass it to free.
  if (count == 0) return nullptr;
  void* memory = std::calloc(count, sizeof(T));
  if (memory == nullptr) throw std::bad_alloc();
  return static_cast<T*>(memory);
}

// Always returns a terminated copy; an empty view becomes a one-byte "". Throws std::bad_alloc
// instead of returning null.
char* CopyText(std::string_view text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

std::string_view TextOf(const char* text) { return text == nullptr ? std::string_view() : std::string_view(text); }

// Characters a text cannot hold where the writer puts it. CR and LF would
// break the line and "#" would start a comment anywhere in a value; "," ends
// a list item and ";" a field of a compound item, so a text holding them
// would read back as further items or fields of the reader's (and so an
// attacker's) choosing. The last field of an item takes the rest of it and
// may hold ";".
constexpr char kLineSeparators[] = "\r\n#";
constexpr char kItemSeparators[] = "\r\n#,";
constexpr char kFieldSeparators[] = "\r\n#,;";

// A null text holds no separator.
bool Holds(const char* text, const char* separators) {
  return text != nullptr && std::strpbrk(text, separators) != nullptr;
}

// An LDAP URL's commas (the DN's, the attribute list's, a filter's) are
// written percent-encoded: the URL parser decodes "%2C" wherever a comma may
// stand, so the URL keeps its meaning and stays one list item.
void AppendLdapUrl(std::string& out, std::string_view url) {
  for (const char c : url) {
    if (c == ',') {
      out += "%2C";
    } else {
      out += c;
    }
  }
}

// --- reading ------------------------------------------------------------------

const std::vector<std::string>& ItemsFor(const ConfigDocument& document, const KnownKey& known,
                                         std::vector<std::string>& defaultItems) {
  // The items of the key's first line when the document has one. Otherwise the default text is
  // split into `defaultItems` and that vector is returned, so the reference stays valid only until
  // the next call reuses the same vector.
  if (const ConfigLine* line = document.Find(std::string(known.key))) return line->entry->items;
  defaultItems = SplitList(known.defaultText);
  return defaultItems;
}

// Cuts `rest` at its next ";" and answers the part before it; without a ";"
// the whole rest is answered and `rest` becomes empty.
std::string_view NextField(std::string_view& rest) {
  // For the item "1;lib.so;Token;3", three calls give "1", "lib.so" and "Token", and `rest` is
  // left as "3".
  const size_t semicolon = rest.find(';');
  if (semicolon == std::string_view::npos) {
    std::string_view field = rest;
    rest = {};
    return field;
  }
  std::string_view field = rest.substr(0, semicolon);
  rest.remove_prefix(semicolon + 1);
  return field;
}

// Each item is "enabled;module;text;slot". Only the two numbers are read with ReadLeadingUnsigned,
// which skips leading blanks; the module and text are kept untrimmed. "1;a.so" gives enabled 1,
// module "a.so", text "" and slot 0.
void ReadPkcs11(const std::vector<std::string>& items, PkiConfig& config) {
  config.pkcs11Providers = AllocateArray<PkiPkcs11Entry>(items.size());
  for (const std::string& item : items) {
    // Counted before its texts are filled in, so that the record releases
    // them even when a later copy runs out of memory.
    PkiPkcs11Entry& entry = config.pkcs11Providers[config.pkcs11ProviderCount++];
    std::string_view rest = item;
    const std::string_view enabled = NextField(rest);
    const std::string_view module = NextField(rest);
    const std::string_view text = NextField(rest);
    entry.enabled = ReadLeadingUnsigned(enabled);
    entry.slotId = ReadLeadingUnsigned(rest);
    entry.modulePath = CopyText(module);
    entry.entryText = CopyText(text);
  }
}

void ReadResponders(const std::vector<std::string>& items, PkiConfig& config) {
  config.ocspResponders = AllocateArray<PkiOcspResponderEntry>(items.size());
  for (const std::string& item : items) {
    PkiOcspResponderEntry& entry = config.ocspResponders[config.ocspResponderCount];
    const size_t semicolon = item.find(';');
    const std::string_view whole = item;
    entry.enabled = ReadLeadingUnsigned(whole.substr(0, semicolon));
    entry.url = CopyText(semicolon == std::string::npos ? std::string_view() : whole.substr(semicolon + 1));
    ++config.ocspResponderCount;
  }
}

// Items are copied unchanged: a "%2C" written in place of a comma stays in the text.
void ReadTexts(const std::vector<std::string>& items, PkiConfig& config) {
  config.ldapUrls = AllocateArray<char*>(items.size());
  for (const std::string& item : items) {
    config.ldapUrls[config.ldapUrlCount] = CopyText(item);
    ++config.ldapUrlCount;
  }
}

// The record's number field for a known numeric key (const or not), or null.
template <typename Config>
auto UnsignedField(Config& c, std::string_view key) -> decltype(&c.ldapTimeout) {
  if (key == "LdapTimeout") return &c.ldapTimeout;
  if (key == "SshUseSystemTrusts") return &c.sshUseSystemTrusts;
  if (key == "SslUseSystemTrusts") return &c.sslUseSystemTrusts;
  if (key == "PKCS11DisconnectOnRemove") return &c.pkcs11DisconnectOnRemove;
  if (key == "PKCS11DisconnectDelay") return &c.pkcs11DisconnectDelay;
  if (key == "PKCS11ConnectOnInsert") return &c.pkcs11ConnectOnInsert;
  if (key == "OCSPNonce") return &c.ocspNonce;
  if (key == "AllowMD5") return &c.allowMd5;
  if (key == "AllowMD2") return &c.allowMd2;
  if (key == "IncludeExpiredCerts") return &c.includeExpiredCerts;
  if (key == "LimitTLSClientAuthAlgs") return &c.limitTlsClientAuthAlgs;
  if (key == "ValidateTrustAnchors") return &c.validateTrustAnchors;
  if (key == "DisableCache") return &c.disableCache;
  return nullptr;
}

template <typename Config>
auto SignedField(Config& c, std::string_view key) -> decltype(&c.ocspErrSec) {
  if (key == "OCSPErrSec") return &c.ocspErrSec;
  if (key == "OCSPMaxAge") return &c.ocspMaxAge;
  return nullptr;
}

}  // namespace

// --- numbers ------------------------------------------------------------------

std::optional<uint32_t> ParseUnsigned(std::string_view item) {
  // Examples: "-1" gives 4294967295, "4294967296" and "-2147483649" give none, and "", "+" and "12
  // " give none because the number must fill the whole item.
  const Magnitude m = ReadMagnitude(item, 0);
  if (m.digits == 0 || m.end != item.size()) return std::nullopt;
  if (m.negative) {
    if (m.value > uint64_t{2147483648}) return std::nullopt;
    return TwosComplement(m.value);
  }
  if (m.value > uint64_t{4294967295}) return std::nullopt;
  return static_cast<uint32_t>(m.value);
}

std::optional<int32_t> ParseSigned(std::string_view item) {
  // "-2147483648" is accepted and "2147483648" is not. The negation goes through int64_t so the
  // minimum does not overflow.
  const Magnitude m = ReadMagnitude(item, 0);
  if (m.digits == 0 || m.end != item.size()) return std::nullopt;
  if (m.negative) {
    if (m.value > uint64_t{2147483648}) return std::nullopt;
    return static_cast<int32_t>(-static_cast<int64_t>(m.value));
  }
  if (m.value > uint64_t{2147483647}) return std::nullopt;
  return static_cast<int32_t>(m.value);
}

std::optional<int64_t> NumberOf(const KnownKey& key, std::string_view item) {
  // Widens both kinds to int64_t so they compare directly with key.min and key.max.
  if (key.kind == KeyKind::kSigned) {
    if (const std::optional<int32_t> number = ParseSigned(item)) return *number;
    return std::nullopt;
  }
  if (const std::optional<uint32_t> number = ParseUnsigned(item)) return *number;
  return std::nullopt;
}

std::string RangeText(const KnownKey& key) {
  return "from " + std::to_string(key.min) + " to " + std::to_string(key.max);
}

namespace {

// Both limits are inclusive.
bool InRange(const KnownKey& key, int64_t number) { return number >= key.min && number <= key.max; }

int64_t DefaultNumber(const KnownKey& key) {
  // The first item of the key's default text, or 0 when that text has no items or is no number.
  const std::vector<std::string> items = SplitList(key.defaultText);
  return items.empty() ? 0 : NumberOf(key, items.front()).value_or(0);
}

}  // namespace

int64_t NumberFrom(const KnownKey& key, const std::vector<std::string>& items) {
  // For a key with range 0 to 10 and default "5": "abc" gives 0, "12" gives 5 and "7" gives 7.
  // Only the first item counts.
  if (items.empty()) return 0;
  const std::optional<int64_t> number = NumberOf(key, items.front());
  if (!number) return 0;
  return InRange(key, *number) ? *number : DefaultNumber(key);
}

std::vector<std::string> OutOfRangeNotes(const ConfigDocument& document, const KnownKey* keys, size_t count) {
  // Only numeric keys are checked, and only the line Find returns. An item that is no number gets
  // no note, although it reads as 0.
  std::vector<std::string> notes;
  for (size_t i = 0; i < count; ++i) {
    const KnownKey& key = keys[i];
    if (key.kind != KeyKind::kUnsigned && key.kind != KeyKind::kSigned) continue;
    const ConfigLine* line = document.Find(std::string(key.key));
    if (line == nullptr || line->entry->items.empty()) continue;
    const std::string& item = line->entry->items.front();
    const std::optional<int64_t> number = NumberOf(key, item);
    if (!number || InRange(key, *number)) continue;
    notes.push_back("Configuration: " + std::string(key.key) + " = " + item + " is out of range (" + RangeText(key) +
                    "); the default " + std::string(key.defaultText) + " is used");
  }
  return notes;
}

uint32_t ReadLeadingUnsigned(std::string_view text) {
  // " 42abc" gives 42, "-1" gives 4294967295, "99999999999" gives 4294967295 and "x" gives 0.
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  const Magnitude m = ReadMagnitude(text, start);
  if (m.digits == 0) return 0;
  const uint32_t value = m.value > uint64_t{4294967295} ? 4294967295u : static_cast<uint32_t>(m.value);
  return m.negative ? 0u - value : value;
}

// --- record -------------------------------------------------------------------

void FreeConfigRecord(PkiConfig* config) {
  // Only the counted entries are freed. This matches the readers, which count an entry before or
  // after its copies so that no filled pointer is left uncounted.
  if (config == nullptr) return;
  if (config->ldapUrls != nullptr) {
    for (uint32_t i = 0; i < config->ldapUrlCount; ++i) std::free(config->ldapUrls[i]);
    std::free(config->ldapUrls);
  }
  if (config->pkcs11Providers != nullptr) {
    for (uint32_t i = 0; i < config->pkcs11ProviderCount; ++i) {
      std::free(config->pkcs11Providers[i].modulePath);
      std::free(config->pkcs11Providers[i].entryText);
    }
    std::free(config->pkcs11Providers);
  }
  if (config->ocspResponders != nullptr) {
    for (uint32_t i = 0; i < config->ocspResponderCount; ++i) std::free(config->ocspResponders[i].url);
    std::free(config->ocspResponders);
  }
  std::free(config);
}

ConfigPtr DocumentToConfig(const ConfigDocument& document) {
  // calloc starts every count at 0 and every pointer at null. If a later step throws, ConfigPtr
  // releases exactly what has been counted so far.
  ConfigPtr config(static_cast<PkiConfig*>(std::calloc(1, sizeof(PkiConfig))));
  if (!config) throw std::bad_alloc();
  std::vector<std::string> defaultItems;
  for (const KnownKey& known : kConfigDefaults) {
    const std::vector<std::string>& items = ItemsFor(document, known, defaultItems);
    switch (known.kind) {
      case KeyKind::kUnsigned:
        *UnsignedField(*config, known.key) = static_cast<uint32_t>(NumberFrom(known, items));
        break;
      case KeyKind::kSigned:
        *SignedField(*config, known.key) = static_cast<int32_t>(NumberFrom(known, items));
        break;
      case KeyKind::kTextList:
        ReadTexts(items, *config);
        break;
      case KeyKind::kPkcs11List:
        ReadPkcs11(items, *config);
        break;
      case KeyKind::kResponderList:
        ReadResponders(items, *config);
        break;
    }
  }
  return config;
}

// --- writing ------------------------------------------------------------------

std::string FormatValue(const PkiConfig& config, std::string_view key) {
  // Unsigned values are printed as signed, so 4294967295 is written "-1"; ParseUnsigned reads that
  // back as 4294967295.
  if (const uint32_t* field = UnsignedField(config, key)) return std::to_string(static_cast<int32_t>(*field));
  if (const int32_t* field = SignedField(config, key)) return std::to_string(*field);
  std::string out;
  if (key == "LdapURLs") {
    // A list with a count but a null array is written as empty.
    for (uint32_t i = 0; i < config.ldapUrlCount && config.ldapUrls != nullptr; ++i) {
      if (i > 0) out += ',';
      AppendLdapUrl(out, TextOf(config.ldapUrls[i]));
    }
  } else if (key == "PKCS11Providers") {
    for (uint32_t i = 0; i < config.pkcs11ProviderCount && config.pkcs11Providers != nullptr; ++i) {
      const PkiPkcs11Entry& entry = config.pkcs11Providers[i];
      if (i > 0) out += ',';
      // The field order matches ReadPkcs11: enabled, module, text, slot, with the two numbers
      // printed as unsigned decimals.
      out += std::to_string(entry.enabled);
      out += ';';
      out += TextOf(entry.modulePath);
      out += ';';
      out += TextOf(entry.entryText);
      out += ';';
      out += std::to_string(entry.slotId);
    }
  } else if (key == "OCSPResponders") {
    for (uint32_t i = 0; i < config.ocspResponderCount && config.ocspResponders != nullptr; ++i) {
      const PkiOcspResponderEntry& entry = config.ocspResponders[i];
      if (i > 0) out += ',';
      out += std::to_string(entry.enabled);
      out += ';';
      out += TextOf(entry.url);
    }
  }
  return out;
}

bool IsWritableRecord(const PkiConfig& config) {
  // IsWritableRecord rejects a record whose count has no array.
  if (config.ldapUrlCount > 0 && config.ldapUrls == nullptr) return false;
  if (config.pkcs11ProviderCount > 0 && config.pkcs11Providers == nullptr) return false;
  if (config.ocspResponderCount > 0 && config.ocspResponders == nullptr) return false;
  for (uint32_t i = 0; i < config.ldapUrlCount; ++i) {
    // LDAP URLs are checked only against line breaks and "#", because their commas are written as
    // "%2C". A responder URL is the last field of its item, so it may hold ";". A PKCS#11 module
    // path and entry text are followed by the slot field, so ";" is barred there too.
    if (Holds(config.ldapUrls[i], kLineSeparators)) return false;
  }
  for (uint32_t i = 0; i < config.pkcs11ProviderCount; ++i) {
    const PkiPkcs11Entry& entry = config.pkcs11Providers[i];
    if (Holds(entry.modulePath, kFieldSeparators) || Holds(entry.entryText, kFieldSeparators)) return false;
  }
  for (uint32_t i = 0; i < config.ocspResponderCount; ++i) {
    if (Holds(config.ocspResponders[i].url, kItemSeparators)) return false;
  }
  return true;
}

void ApplyConfig(const PkiConfig& config, ConfigDocument& document) {
  // Each key is visited once, in kWriteOrder, so keys missing from the document are appended in
  // that order.
  for (std::string_view keyView : kWriteOrder) {
    const std::string key(keyView);
    const KnownKey* known = FindKnownKey(keyView);
    const std::string value = FormatValue(config, keyView);
    const ConfigLine* line = document.Find(key);
    // An exact text comparison with the default text: a field equal to the default leaves no line
    // for its key.
    if (value == known->defaultText) {
      // With several lines for the key, removing only the first would let
      // the next one take effect: all of them go.
      if (line != nullptr) document.RemoveKey(key);
      continue;
    }
    if (line != nullptr) {
      // Compared as split items, so a line whose items already match keeps its own spacing and
      // comments.
      if (line->entry->items != SplitList(value)) document.ReplaceKey(key, value);
      continue;
    }
    document.AppendKey(key, value);
  }
}

}  // namespace pki::config
