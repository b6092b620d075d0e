/*
 * Reads and writes the engine keys of kEngineKeys. Readers parse pki_config, or a given text, into
 * a ConfigDocument and take each key's number through UnsignedOf. WriteConfigSetting validates the
 * number and then rewrites the file through EditConfigFile, so that only values that differ from
 * their default stay in it.
 */
#include "pki/config/engine_settings.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "pki/config/config_api.h"
#include "pki/config/config_file.h"
#include "pki/config/settings.h"
#include "pki/pki.h"

namespace pki::config {

namespace {

// The key's value as a number: the first item of its first good line, else
// its default; 0 when that item is no number, the default when it is out of
// the key's range.
uint32_t UnsignedOf(const ConfigDocument& document, const KnownKey& key) {
  const ConfigLine* line = document.Find(std::string(key.key));
  const std::vector<std::string> items =
      line != nullptr && line->entry ? line->entry->items : SplitList(key.defaultText);
  return static_cast<uint32_t>(NumberFrom(key, items));
}

ConfigDocument ReadDocumentOf(const char* folder) {
  std::string text;
  const std::string path = ConfigFilePath(folder);
  // Anything but kRead, an untrusted file included, leaves the text empty, so its settings fall
  // back to the defaults; an empty path also parses as an empty text.
  if (!path.empty() && ReadWholeFile(path, text) != FileRead::kRead) text.clear();
  return ConfigDocument::Parse(text);
}

}  // namespace

const KnownKey* FindEngineKey(std::string_view key) {
  for (const KnownKey& known : kEngineKeys) {
    if (known.key == key) return &known;
  }
  return nullptr;
}

EngineSettings EngineSettingsFrom(const ConfigDocument& document) {
  EngineSettings settings;
  // Each name is dereferenced unchecked, so all four must be present in kEngineKeys.
  settings.strictCertificateChecks = UnsignedOf(document, *FindEngineKey("StrictCertificateChecks"));
  settings.downloadTimeBudget = UnsignedOf(document, *FindEngineKey("DownloadTimeBudget"));
  settings.ocspMaxAgeWithoutNextUpdate = UnsignedOf(document, *FindEngineKey("OCSPMaxAgeWithoutNextUpdate"));
  settings.crlMaxAgeWithoutNextUpdate = UnsignedOf(document, *FindEngineKey("CrlMaxAgeWithoutNextUpdate"));
  return settings;
}

EngineSettings ReadEngineSettings(const char* folder, const char* text) noexcept {
  try {
    // A non-empty text takes precedence over the folder; an empty one reads the file instead.
    if (text != nullptr && *text != '\0') return EngineSettingsFrom(ConfigDocument::Parse(text));
    return EngineSettingsFrom(ReadDocumentOf(folder));
  } catch (const std::exception&) {
    return EngineSettings();
  }
}

uint32_t ReadConfigSetting(const char* folder, const char* key, char** value) noexcept {
  if (value != nullptr) *value = nullptr;
  if (key == nullptr || value == nullptr) return PKI_STATUS_INVALID_ARGUMENT;
  const KnownKey* known = FindEngineKey(key);
  if (known == nullptr) return PKI_STATUS_INVALID_ARGUMENT;
  try {
    // The number is printed as a signed 32-bit value, so 4294967295 reads back as "-1";
    // WriteConfigSetting formats the same way.
    const std::string text = std::to_string(static_cast<int32_t>(UnsignedOf(ReadDocumentOf(folder), *known)));
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr) return PKI_STATUS_OUT_OF_MEMORY;
    std::memcpy(out, text.c_str(), text.size() + 1);
    *value = out;
    return PKI_STATUS_OK;
  } catch (const std::exception&) {
    return PKI_STATUS_OUT_OF_MEMORY;
  }
}

uint32_t WriteConfigSetting(const char* folder, const char* key, const char* value) noexcept {
  if (key == nullptr || value == nullptr) return PKI_STATUS_INVALID_ARGUMENT;
  const KnownKey* known = FindEngineKey(key);
  if (known == nullptr) return PKI_STATUS_INVALID_ARGUMENT;
  const std::optional<int64_t> number = NumberOf(*known, value);
  // The range check runs before any file is touched, so a refused value writes nothing.
  if (!number || *number < known->min || *number > known->max) return PKI_STATUS_INVALID_ARGUMENT;
  try {
    const std::string formatted = std::to_string(static_cast<int32_t>(static_cast<uint32_t>(*number)));
    const std::string name(known->key);
    // A value whose formatted text equals the default text is removed rather than written, so the
    // file keeps only values that differ.
    const bool isDefault = formatted == known->defaultText;
    // The lambda captures locals by reference, which holds because EditConfigFile calls it before
    // returning; any exception it throws is turned into a status there.
    return EditConfigFile(folder, [&](ConfigDocument& document) {
      if (isDefault) {
        document.RemoveKey(name);
      } else if (document.Find(name) != nullptr) {
        document.ReplaceKey(name, formatted);
      } else {
        document.AppendKey(name, formatted);
      }
    });
  } catch (const std::exception&) {
    return PKI_STATUS_OUT_OF_MEMORY;
  }
}

}  // namespace pki::config
