// Settings of the validation engine that live in pki_config beside the keys
// of the public PkiConfig record but outside it: hosts compiled against an
// older pki.h allocate and pass that record with its old size, so it never
// grows. PKI_WriteConfig keeps these lines as it keeps every key it does not
// know, and the engine reads them from the same text the record comes from.
#ifndef PKI_CONFIG_ENGINE_SETTINGS_H
#define PKI_CONFIG_ENGINE_SETTINGS_H

#include <array>
#include <cstdint>

#include "pki/config/config_defaults.h"
#include "pki/config/config_document.h"

namespace pki::config {

inline constexpr std::array<KnownKey, 4> kEngineKeys{{
    {"StrictCertificateChecks", KeyKind::kUnsigned, "0"},
    {"DownloadTimeBudget", KeyKind::kUnsigned, "60", 0, kLongestWait},  // 0: the engine's default
    // Ages the engine caps itself; any number keeps its meaning.
    {"OCSPMaxAgeWithoutNextUpdate", KeyKind::kUnsigned, "86400"},
    {"CrlMaxAgeWithoutNextUpdate", KeyKind::kUnsigned, "86400"},
}};

// The engine key named `key` (case-sensitive), or null.
const KnownKey* FindEngineKey(std::string_view key);

struct EngineSettings {
  uint32_t strictCertificateChecks = 0;
  uint32_t downloadTimeBudget = 60;  // seconds for all downloads of one validation
  // Largest age, in seconds from its thisUpdate, of an OCSP answer that
  // carries no nextUpdate.
  uint32_t ocspMaxAgeWithoutNextUpdate = 86400;
  // seconds a CRL without nextUpdate is used, counted from its thisUpdate
  uint32_t crlMaxAgeWithoutNextUpdate = 86400;
};

// The settings of a parsed document; a value that is no number reads as 0,
// one outside its key's range as the default, as for the record's keys.
EngineSettings EngineSettingsFrom(const ConfigDocument& document);
// The settings of `text` when it is given, else of pki_config in `folder`
// (null or empty: the user's configuration folder); defaults when the file
// is missing or unreadable. Never throws: defaults when memory runs out.
EngineSettings ReadEngineSettings(const char* folder, const char* text) noexcept;

// PKI_ReadConfigSetting: the value of engine key `key` in pki_config of
// `folder` as the writer formats it (its default when the file does not set
// it), in a text released with FreeConfigString. Returns 1; 34 for a null
// argument or a key that is not an engine key; 37 when memory runs out.
uint32_t ReadConfigSetting(const char* folder, const char* key, char** value) noexcept;
// PKI_WriteConfigSetting: sets engine key `key` in pki_config of `folder`
// the way PKI_WriteConfig writes the record's keys (comments, other keys and
// layout kept; the default value removes the key's line). Returns 1; 7 when
// the file cannot be read or written; 34 for a null argument, a key that is
// not an engine key or a value that is no number of the key's kind or lies
// outside the key's range; 37 when
// memory runs out.
uint32_t WriteConfigSetting(const char* folder, const char* key, const char* value) noexcept;

}  // namespace pki::config

#endif
