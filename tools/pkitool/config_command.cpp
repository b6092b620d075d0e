// pkitool config show|get|set over pki_config in a settings folder.
//
// Everything goes through the library's exported configuration functions:
// the file is read with PKI_ReadConfig, a new value is parsed with
// PKI_ReadConfigString (so the tool reads values exactly as the library does)
// and written with PKI_WriteConfig, which keeps the file's comments, unknown
// keys and layout. Without --settings the tool uses the user's settings
// folder as the installer-helper component names it.
#include "config_command.h"

#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool_support.h"
#include "pki/installer/nvxmsi.h"
#include "pki/pki.h"

namespace {

enum class Kind { kUnsigned, kSigned, kTexts, kPkcs11, kResponders };

struct KeyInfo {
  const char* name;
  Kind kind;
  const char* help;
  // Set for the settings outside the PkiConfig record, read and written with
  // PKI_ReadConfigSetting and PKI_WriteConfigSetting: their default text.
  const char* engineDefault = nullptr;
};

// In the order the settings are documented.
constexpr KeyInfo kKeys[] = {
    {"LdapURLs", Kind::kTexts, "LDAP servers searched for missing certificates and CRLs"},
    {"LdapTimeout", Kind::kUnsigned, "time limit of remote queries, seconds"},
    {"SshUseSystemTrusts", Kind::kUnsigned, "1: system trust store takes part in SSH sessions"},
    {"SslUseSystemTrusts", Kind::kUnsigned, "1: system trust store takes part in TLS sessions"},
    {"PKCS11Providers", Kind::kPkcs11, "PKCS#11 slots: enabled;module path;entry text;slot id, ..."},
    {"PKCS11DisconnectOnRemove", Kind::kUnsigned, "tell the host when a card is removed"},
    {"PKCS11DisconnectDelay", Kind::kUnsigned, "seconds to wait for a removed card to return"},
    {"PKCS11ConnectOnInsert", Kind::kUnsigned, "tell the host when a card is inserted"},
    {"OCSPResponders", Kind::kResponders, "OCSP responders: enabled;url, ..."},
    {"OCSPNonce", Kind::kUnsigned, "OCSP requests carry a nonce"},
    {"OCSPErrSec", Kind::kSigned, "tolerated clock error for OCSP responses, seconds"},
    {"OCSPMaxAge", Kind::kSigned, "maximum age of OCSP responses, seconds (-1: no limit)"},
    {"AllowMD5", Kind::kUnsigned, "accept certificates signed with MD5"},
    {"AllowMD2", Kind::kUnsigned, "accept certificates signed with MD2"},
    {"IncludeExpiredCerts", Kind::kUnsigned, "keep expired trust anchors"},
    {"LimitTLSClientAuthAlgs", Kind::kUnsigned, "handed to the host application"},
    {"ValidateTrustAnchors", Kind::kUnsigned, "check the signatures of self-signed trust anchors"},
    {"DisableCache", Kind::kUnsigned, "do not use the on-disk certificate and CRL caches"},
    {"StrictCertificateChecks", Kind::kUnsigned, "1: strict certificate profile (refusals listed in the README)",
     "0"},
};

struct ConfigDeleter {
  void operator()(PkiConfig* config) const { PKI_FreeConfig(config); }
};
using ConfigPtr = std::unique_ptr<PkiConfig, ConfigDeleter>;

// --- fields -------------------------------------------------------------------

uint32_t* UnsignedField(PkiConfig& c, std::string_view key) {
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

int32_t* SignedField(PkiConfig& c, std::string_view key) {
  if (key == "OCSPErrSec") return &c.ocspErrSec;
  if (key == "OCSPMaxAge") return &c.ocspMaxAge;
  return nullptr;
}

const char* TextOf(const char* text) { return text == nullptr ? "" : text; }

// The value as the library writes it into pki_config.
std::string FormatValue(PkiConfig& c, const KeyInfo& key) {
  std::string out;
  switch (key.kind) {
    case Kind::kUnsigned:
      return std::to_string(static_cast<int32_t>(*UnsignedField(c, key.name)));
    case Kind::kSigned:
      return std::to_string(*SignedField(c, key.name));
    case Kind::kTexts:
      for (uint32_t i = 0; i < c.ldapUrlCount; ++i) {
        if (i > 0) out += ',';
        out += TextOf(c.ldapUrls[i]);
      }
      return out;
    case Kind::kPkcs11:
      for (uint32_t i = 0; i < c.pkcs11ProviderCount; ++i) {
        const PkiPkcs11Entry& e = c.pkcs11Providers[i];
        if (i > 0) out += ',';
        out += std::to_string(e.enabled) + ";" + TextOf(e.modulePath) + ";" + TextOf(e.entryText) + ";" +
               std::to_string(e.slotId);
      }
      return out;
    case Kind::kResponders:
      for (uint32_t i = 0; i < c.ocspResponderCount; ++i) {
        const PkiOcspResponderEntry& e = c.ocspResponders[i];
        if (i > 0) out += ',';
        out += std::to_string(e.enabled) + ";" + TextOf(e.url);
      }
      return out;
  }
  return out;
}

// The value of `key` in the settings folder's file: from the record, or for
// an engine setting from the library's reader of those. Empty with
// `failed` set when the library cannot read it.
std::string ValueOf(const std::string& folder, PkiConfig& c, const KeyInfo& key, bool& failed) {
  if (key.engineDefault == nullptr) return FormatValue(c, key);
  char* raw = nullptr;
  if (PKI_ReadConfigSetting(folder.c_str(), key.name, &raw) != PKI_STATUS_OK || raw == nullptr) {
    failed = true;
    return "";
  }
  std::string value = raw;
  PKI_FreeConfigString(raw);
  return value;
}

std::string DefaultOf(PkiConfig& defaults, const KeyInfo& key) {
  return key.engineDefault != nullptr ? key.engineDefault : FormatValue(defaults, key);
}

// Moves the setting `key` from `from` into `to` (the records swap it, so
// both still own only their own memory).
void SwapSetting(PkiConfig& to, PkiConfig& from, const KeyInfo& key) {
  switch (key.kind) {
    case Kind::kUnsigned:
      std::swap(*UnsignedField(to, key.name), *UnsignedField(from, key.name));
      break;
    case Kind::kSigned:
      std::swap(*SignedField(to, key.name), *SignedField(from, key.name));
      break;
    case Kind::kTexts:
      std::swap(to.ldapUrls, from.ldapUrls);
      std::swap(to.ldapUrlCount, from.ldapUrlCount);
      break;
    case Kind::kPkcs11:
      std::swap(to.pkcs11Providers, from.pkcs11Providers);
      std::swap(to.pkcs11ProviderCount, from.pkcs11ProviderCount);
      break;
    case Kind::kResponders:
      std::swap(to.ocspResponders, from.ocspResponders);
      std::swap(to.ocspResponderCount, from.ocspResponderCount);
      break;
  }
}

// Exact name first; a name that differs only in case is taken too, as the
// keys are easy to misspell that way.
const KeyInfo* FindKey(std::string_view name) {
  for (const KeyInfo& key : kKeys) {
    if (name == key.name) return &key;
  }
  for (const KeyInfo& key : kKeys) {
    if (name.size() == std::strlen(key.name) && strncasecmp(name.data(), key.name, name.size()) == 0) return &key;
  }
  return nullptr;
}

// --- value checks -------------------------------------------------------------

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A whole decimal number within [min, max].
bool IsNumber(std::string_view text, long long min, long long max) {
  text = Trim(text);
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size() || text.size() - i > 10) return false;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  if (negative) value = -value;
  return value >= min && value <= max;
}

std::vector<std::string_view> Items(std::string_view value) {
  std::vector<std::string_view> items;
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    const std::string_view item = Trim(value.substr(start, comma == value.npos ? value.npos : comma - start));
    if (!item.empty()) items.push_back(item);
    if (comma == value.npos) return items;
    start = comma + 1;
  }
}

// An explanation when `value` is not a proper value for `key`; empty when it is.
std::string CheckValue(const KeyInfo& key, std::string_view value) {
  if (value.find_first_of("\r\n#") != value.npos) {
    return "a value cannot hold a line break or \"#\" (which starts a comment)";
  }
  switch (key.kind) {
    case Kind::kUnsigned:
      return IsNumber(value, 0, 4294967295LL) ? "" : "expected a whole number from 0 to 4294967295";
    case Kind::kSigned:
      return IsNumber(value, -2147483648LL, 2147483647LL) ? ""
                                                           : "expected a whole number from -2147483648 to 2147483647";
    case Kind::kTexts:
      // The value is a list: a DN's commas split a URL into pieces that
      // are no URLs at all.
      for (std::string_view item : Items(value)) {
        if (item.find("://") == item.npos) {
          return "'" + std::string(item) +
                 "' is not an LDAP URL (items are separated by \",\"; write a comma inside a URL as %2C)";
        }
      }
      return "";
    case Kind::kPkcs11:
      for (std::string_view item : Items(value)) {
        std::vector<std::string_view> fields;
        size_t start = 0;
        for (int i = 0; i < 3; ++i) {
          const size_t semicolon = item.find(';', start);
          if (semicolon == item.npos) break;
          fields.push_back(item.substr(start, semicolon - start));
          start = semicolon + 1;
        }
        if (fields.size() != 3 || !IsNumber(fields[0], 0, 4294967295LL) ||
            !IsNumber(item.substr(start), 0, 4294967295LL)) {
          return "each item must be 'enabled;module path;entry text;slot id' with numbers for enabled and "
                 "slot id: '" + std::string(item) + "'";
        }
      }
      return "";
    case Kind::kResponders:
      for (std::string_view item : Items(value)) {
        const size_t semicolon = item.find(';');
        if (semicolon == item.npos || !IsNumber(item.substr(0, semicolon), 0, 4294967295LL)) {
          return "each item must be 'enabled;url' with a number for enabled: '" + std::string(item) + "'";
        }
      }
      return "";
  }
  return "";
}

// --- output -------------------------------------------------------------------

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
          out += escaped;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// --- options ------------------------------------------------------------------

struct Options {
  bool help = false;
  bool json = false;
  bool force = false;
  std::optional<std::string> settings;
  std::vector<std::string> positional;
};

// False (after a message) on an unknown option or a missing option value.
bool ParseOptions(const char* verb, int argc, char** argv, bool allowJson, bool allowForce, Options& options) {
  bool onlyPositional = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (onlyPositional || arg.empty() || arg[0] != '-' || arg == "-") {
      options.positional.push_back(arg);
    } else if (arg == "--") {
      onlyPositional = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (allowJson && arg == "--json") {
      options.json = true;
    } else if (allowForce && arg == "--force") {
      options.force = true;
    } else if (arg == "--settings") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "pkitool config %s: --settings needs a folder\n", verb);
        return false;
      }
      options.settings = argv[++i];
    } else if (arg.rfind("--settings=", 0) == 0) {
      options.settings = arg.substr(std::strlen("--settings="));
    } else if (arg.size() > 1 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9') {
      options.positional.push_back(arg);  // a negative number as a value
    } else {
      std::fprintf(stderr, "pkitool config %s: unknown option '%s'\n", verb, arg.c_str());
      return false;
    }
  }
  return true;
}

// The settings folder: --settings, else the user's settings folder, the one
// every pkitool command uses (where the user's stores live). Empty when
// neither is known.
std::string SettingsFolder(const Options& options) {
  if (options.settings) return *options.settings;
  return pkitool::support::UserSettingsFolder();
}

std::string ConfigPath(const std::string& folder) {
  return folder.empty() || folder.back() == '/' ? folder + "pki_config" : folder + "/pki_config";
}

struct Loaded {
  ConfigPtr config;
  uint32_t status = 0;
  uint32_t line = 0;
  uint32_t column = 0;
};

// Reads the settings folder's file; prints why and returns false when the
// library gives no record at all.
bool Load(const std::string& folder, Loaded& loaded) {
  PkiConfig* raw = nullptr;
  loaded.status = PKI_ReadConfig(&raw, folder.c_str(), &loaded.line, &loaded.column);
  loaded.config.reset(raw);
  if (!loaded.config) {
    std::fprintf(stderr, "pkitool config: cannot read the configuration (status %u)\n", loaded.status);
    return false;
  }
  return true;
}

void WarnSyntax(const std::string& folder, const Loaded& loaded) {
  if (loaded.status != PKI_STATUS_CONFIG_SYNTAX) return;
  std::fprintf(stderr,
               "pkitool config: warning: %s: syntax error at line %u, column %u (the line is ignored)\n",
               ConfigPath(folder).c_str(), loaded.line, loaded.column);
}

ConfigPtr Defaults() {
  PkiConfig* raw = nullptr;
  uint32_t line = 0, column = 0;
  PKI_ReadConfigString(&raw, "", &line, &column);
  return ConfigPtr(raw);
}

// --- verbs --------------------------------------------------------------------

const char kShowUsage[] =
    "usage: pkitool config show [--settings DIR] [--json]\n"
    "\n"
    "Prints every setting of pki_config with its value, marking the values that\n"
    "are the defaults. The file is read from DIR, or from the user's settings\n"
    "folder. A syntax error in the file is reported; the bad line is ignored as\n"
    "the library ignores it.\n";

const char kGetUsage[] =
    "usage: pkitool config get KEY [--settings DIR] [--json]\n"
    "\n"
    "Prints the value of one setting (its default when the file does not set it).\n"
    "Lists print as the file holds them: items joined with \",\".\n";

const char kSetUsage[] =
    "usage: pkitool config set KEY VALUE [--settings DIR] [--force]\n"
    "\n"
    "Changes one setting in pki_config, keeping the file's comments, unknown keys\n"
    "and layout. Setting a value back to its default removes the key's line. List\n"
    "settings take items separated by \",\"; an empty VALUE empties a list.\n"
    "PKCS11Providers items are 'enabled;module path;entry text;slot id',\n"
    "OCSPResponders items are 'enabled;url'. A comma inside an LDAP URL (in its\n"
    "DN, say) is written as %2C.\n"
    "\n"
    "When the existing file has a syntax error, set reports its line and column\n"
    "and changes nothing; --force writes anyway (the bad line is kept as it is).\n"
    "\n"
    "Keys:\n";

void PrintKeys(FILE* out) {
  for (const KeyInfo& key : kKeys) std::fprintf(out, "  %-25s %s\n", key.name, key.help);
}

int Show(int argc, char** argv) {
  Options options;
  if (!ParseOptions("show", argc, argv, true, false, options)) return 2;
  if (options.help) {
    std::fputs(kShowUsage, stdout);
    return 0;
  }
  if (!options.positional.empty()) {
    std::fprintf(stderr, "pkitool config show: unexpected argument '%s'\n", options.positional[0].c_str());
    return 2;
  }
  const std::string folder = SettingsFolder(options);
  if (folder.empty()) {
    std::fprintf(stderr, "pkitool config show: no settings folder; use --settings DIR\n");
    return 2;
  }
  Loaded loaded;
  ConfigPtr defaults = Defaults();
  if (!Load(folder, loaded) || !defaults) return 1;
  if (options.json) {
    std::string out = "{\"file\":" + JsonString(ConfigPath(folder)) + ",\"syntaxError\":";
    out += loaded.status == PKI_STATUS_CONFIG_SYNTAX
               ? "{\"line\":" + std::to_string(loaded.line) + ",\"column\":" + std::to_string(loaded.column) + "}"
               : std::string("null");
    out += ",\"settings\":[";
    bool first = true;
    bool failed = false;
    for (const KeyInfo& key : kKeys) {
      const std::string value = ValueOf(folder, *loaded.config, key, failed);
      const bool isDefault = value == DefaultOf(*defaults, key);
      if (!first) out += ',';
      first = false;
      out += "{\"key\":" + JsonString(key.name) + ",\"value\":" + JsonString(value) +
             ",\"default\":" + (isDefault ? "true" : "false") + "}";
    }
    out += "]}\n";
    if (failed) {
      std::fprintf(stderr, "pkitool config show: cannot read the configuration\n");
      return 1;
    }
    std::fputs(out.c_str(), stdout);
    return 0;
  }
  WarnSyntax(folder, loaded);
  std::printf("# %s\n", ConfigPath(folder).c_str());
  for (const KeyInfo& key : kKeys) {
    bool failed = false;
    const std::string value = ValueOf(folder, *loaded.config, key, failed);
    if (failed) {
      std::fprintf(stderr, "pkitool config show: cannot read %s\n", key.name);
      return 1;
    }
    const bool isDefault = value == DefaultOf(*defaults, key);
    std::printf("%-25s = %s%s\n", key.name, value.c_str(), isDefault ? "  (default)" : "");
  }
  return 0;
}

int Get(int argc, char** argv) {
  Options options;
  if (!ParseOptions("get", argc, argv, true, false, options)) return 2;
  if (options.help) {
    std::fputs(kGetUsage, stdout);
    return 0;
  }
  if (options.positional.size() != 1) {
    std::fputs(kGetUsage, stderr);
    return 2;
  }
  const KeyInfo* key = FindKey(options.positional[0]);
  if (key == nullptr) {
    std::fprintf(stderr, "pkitool config get: unknown key '%s'\n", options.positional[0].c_str());
    return 2;
  }
  const std::string folder = SettingsFolder(options);
  if (folder.empty()) {
    std::fprintf(stderr, "pkitool config get: no settings folder; use --settings DIR\n");
    return 2;
  }
  Loaded loaded;
  ConfigPtr defaults = Defaults();
  if (!Load(folder, loaded) || !defaults) return 1;
  WarnSyntax(folder, loaded);
  bool failed = false;
  const std::string value = ValueOf(folder, *loaded.config, *key, failed);
  if (failed) {
    std::fprintf(stderr, "pkitool config get: cannot read %s\n", key->name);
    return 1;
  }
  if (options.json) {
    const bool isDefault = value == DefaultOf(*defaults, *key);
    std::printf("{\"key\":%s,\"value\":%s,\"default\":%s}\n", JsonString(key->name).c_str(),
                JsonString(value).c_str(), isDefault ? "true" : "false");
  } else {
    std::printf("%s\n", value.c_str());
  }
  return 0;
}

int Set(int argc, char** argv) {
  Options options;
  if (!ParseOptions("set", argc, argv, false, true, options)) return 2;
  if (options.help) {
    std::fputs(kSetUsage, stdout);
    PrintKeys(stdout);
    return 0;
  }
  if (options.positional.size() != 2) {
    std::fputs(kSetUsage, stderr);
    PrintKeys(stderr);
    return 2;
  }
  const KeyInfo* key = FindKey(options.positional[0]);
  if (key == nullptr) {
    std::fprintf(stderr, "pkitool config set: unknown key '%s'\n", options.positional[0].c_str());
    return 2;
  }
  const std::string& value = options.positional[1];
  if (const std::string problem = CheckValue(*key, value); !problem.empty()) {
    std::fprintf(stderr, "pkitool config set: %s: %s\n", key->name, problem.c_str());
    return 2;
  }
  const std::string folder = SettingsFolder(options);
  if (folder.empty()) {
    std::fprintf(stderr, "pkitool config set: no settings folder; use --settings DIR\n");
    return 2;
  }

  Loaded loaded;
  if (!Load(folder, loaded)) return 1;
  if (loaded.status == PKI_STATUS_CONFIG_SYNTAX && !options.force) {
    std::fprintf(stderr,
                 "pkitool config set: %s: syntax error at line %u, column %u; nothing written "
                 "(fix the file, or use --force to write anyway)\n",
                 ConfigPath(folder).c_str(), loaded.line, loaded.column);
    return 1;
  }

  if (key->engineDefault != nullptr) {
    const std::string number(Trim(value));
    const uint32_t status = PKI_WriteConfigSetting(folder.c_str(), key->name, number.c_str());
    if (status != PKI_STATUS_OK) {
      std::fprintf(stderr, "pkitool config set: cannot write %s (status %u)\n", ConfigPath(folder).c_str(), status);
      return 1;
    }
    return 0;
  }

  // Let the library read the new value, so that it means what it will mean
  // when the file is read again.
  const std::string text = std::string(key->name) + " = " + value + "\n";
  PkiConfig* raw = nullptr;
  uint32_t line = 0, column = 0;
  PKI_ReadConfigString(&raw, text.c_str(), &line, &column);
  ConfigPtr update(raw);
  if (!update) {
    std::fprintf(stderr, "pkitool config set: cannot parse the value\n");
    return 1;
  }
  SwapSetting(*loaded.config, *update, *key);

  const uint32_t status = PKI_WriteConfig(loaded.config.get(), folder.c_str());
  if (status != PKI_STATUS_OK) {
    std::fprintf(stderr, "pkitool config set: cannot write %s (status %u)\n", ConfigPath(folder).c_str(),
                 status);
    return 1;
  }
  return 0;
}

const char kConfigUsage[] =
    "usage: pkitool config <show|get|set> [options]\n"
    "\n"
    "  show              print every setting, marking defaults\n"
    "  get KEY           print one setting's value\n"
    "  set KEY VALUE     change one setting\n"
    "\n"
    "Common options:\n"
    "  --settings DIR    the settings folder holding pki_config (default: the\n"
    "                    user's settings folder)\n"
    "  --json            machine-readable output (show, get)\n"
    "\n"
    "Run 'pkitool config <verb> --help' for details.\n";

}  // namespace

int ConfigCommand(int argc, char** argv) {
  if (argc < 1) {
    std::fputs(kConfigUsage, stderr);
    return 2;
  }
  const std::string verb = argv[0];
  if (verb == "--help" || verb == "-h" || verb == "help") {
    std::fputs(kConfigUsage, stdout);
    return 0;
  }
  if (verb == "show") return Show(argc - 1, argv + 1);
  if (verb == "get") return Get(argc - 1, argv + 1);
  if (verb == "set") return Set(argc - 1, argv + 1);
  std::fprintf(stderr, "pkitool config: unknown verb '%s'\n", verb.c_str());
  std::fputs(kConfigUsage, stderr);
  return 2;
}
