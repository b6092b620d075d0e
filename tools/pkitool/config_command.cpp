// pkitool config show|get|set over pki_config in a settings folder.
//
// Values are read with the library's exported PKI_ReadConfig, so that they
// mean what they mean to the library. Each command also checks the file line
// by line and warns about every value, key and list item the library would
// read differently from what it says (with line, column and the line's
// text). `set` and `unset` edit the text itself: they change the lines of the
// key they were given and leave every other byte of the file as it was.
// Without --settings the tool uses the user's settings folder as the
// installer-helper component names it.
#include "config_command.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli.h"
#include "config_check.h"
#include "tool_support.h"
#include "pki/config/config_defaults.h"
#include "pki/config/config_document.h"
#include "pki/config/config_file.h"
#include "pki/platform/replace_file.h"
#include "pki/pki.h"

namespace {

// The tool's own sorting of keys, used to pick how FormatValue prints a value.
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
    {"SshUseSystemTrusts", Kind::kUnsigned, "1: the system store takes part in SSH sessions"},
    {"SslUseSystemTrusts", Kind::kUnsigned, "1: the system store takes part in TLS sessions"},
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
    {"OCSPMaxAgeWithoutNextUpdate", Kind::kUnsigned, "maximum age of OCSP responses without nextUpdate, seconds",
     "86400"},
    {"DownloadTimeBudget", Kind::kUnsigned, "seconds all downloads of one validation may take together", "60"},
    {"CrlMaxAgeWithoutNextUpdate", Kind::kUnsigned, "seconds a CRL without nextUpdate is used after its thisUpdate",
     "86400"},
};

// Lets ConfigPtr release a PkiConfig through PKI_FreeConfig; unique_ptr never calls it for null.
struct ConfigDeleter {
  void operator()(PkiConfig* config) const { PKI_FreeConfig(config); }
};
using ConfigPtr = std::unique_ptr<PkiConfig, ConfigDeleter>;

// --- fields -------------------------------------------------------------------

uint32_t* UnsignedField(PkiConfig& c, std::string_view key) {
  // Maps a name to its field in the record, or null. FormatValue reaches it only for record keys
  // of kind kUnsigned, since ValueOf and DefaultOf never format engine keys.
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
  // The record's signed fields, or null; used only for kSigned keys.
  if (key == "OCSPErrSec") return &c.ocspErrSec;
  if (key == "OCSPMaxAge") return &c.ocspMaxAge;
  return nullptr;
}

// Turns a missing text into "" so that it can be appended to a std::string.
const char* TextOf(const char* text) { return text == nullptr ? "" : text; }

// The value as the library writes it into pki_config.
std::string FormatValue(PkiConfig& c, const KeyInfo& key) {
  // Items are joined with ',' and no blanks. An unsigned field is printed through int32_t, so
  // 4294967295 prints as "-1".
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
        // Each entry as "enabled;module path;entry text;slot id", the same form CheckItem expects.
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
  // Record keys are formatted from `c`. Engine keys are read with PKI_ReadConfigSetting from the
  // folder's file, apart from the text in Loaded. `failed` is only ever set, never cleared, so one
  // flag can collect the failures of many keys.
  if (key.engineDefault == nullptr) return FormatValue(c, key);
  char* raw = nullptr;
  if (PKI_ReadConfigSetting(folder.c_str(), key.name, &raw) != PKI_STATUS_OK || raw == nullptr) {
    failed = true;
    return "";
  }
  std::string value = raw;
  // The string comes from the library and is given back to PKI_FreeConfigString after it is
  // copied.
  PKI_FreeConfigString(raw);
  return value;
}

std::string DefaultOf(PkiConfig& defaults, const KeyInfo& key) {
  // The defaults record comes from Defaults(); engine keys use their fixed default text. The
  // comparison with a value is by text, so a file that sets a key to its default value still shows
  // as the default.
  return key.engineDefault != nullptr ? key.engineDefault : FormatValue(defaults, key);
}

// --- output -------------------------------------------------------------------

std::string JsonString(std::string_view text) {
  // Escapes quote, backslash and control characters; bytes from 0x80 up pass through unchanged.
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

const KeyInfo* FindKey(std::string_view name) {
  // Takes a wrongly cased name through FindConfigKey and returns the KeyInfo with the right
  // spelling. Null when the library knows the key but kKeys does not list it.
  const pki::config::KnownKey* known = pkitool::FindConfigKey(name);
  if (known == nullptr) return nullptr;
  for (const KeyInfo& key : kKeys) {
    if (known->key == key.name) return &key;
  }
  return nullptr;
}

struct Options {
  bool help = false;
  bool json = false;
  bool force = false;
  std::vector<std::string> positional;
};

// False (after a message) on an unknown option or a missing option value.
bool ParseOptions(const char* verb, int argc, char** argv, bool allowJson, bool allowForce, Options& options) {
  // `argv` holds only this verb's arguments. Tests run in this order: positional first, so after
  // "--" even "-q" is a value, and "-" alone is always one; then the common options; then this
  // verb's own.
  const std::string command = std::string("config ") + verb;
  bool onlyPositional = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (onlyPositional || arg.empty() || arg[0] != '-' || arg == "-") {
      options.positional.push_back(arg);
      continue;
    }
    // TakeCommonOption may move i past the --settings folder.
    if (const int common = pkitool::TakeCommonOption(command.c_str(), argc, argv, i); common != 0) {
      if (common < 0) return false;
      continue;
    }
    if (arg == "--") {
      onlyPositional = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (allowJson && arg == "--json") {
      options.json = true;
    } else if (allowForce && arg == "--force") {
      options.force = true;
    } else if (arg.size() > 1 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9') {
      options.positional.push_back(arg);  // a negative number as a value
    } else {
      std::fprintf(stderr, "pkitool config %s: unknown option '%s'\n", verb, arg.c_str());
      return false;
    }
  }
  return true;
}

std::string ConfigPath(const std::string& folder) {
  // "/etc/pki/" gives "/etc/pki/pki_config" and "/etc/pki" gives "/etc/pki/pki_config".
  return folder.empty() || folder.back() == '/' ? folder + "pki_config" : folder + "/pki_config";
}

// The settings folder and its pki_config: the text as it is (empty when
// there is no file), the record the library reads from it and the findings
// of the line checks.
struct Loaded {
  // Held by the verbs that edit the file, from before it is read until the
  // edit replaced it: a concurrent writer's change is never lost.
  std::optional<pki::config::ConfigLock> lock;
  std::string folder;
  std::string path;
  bool exists = false;
  std::string text;
  ConfigPtr config;
  std::vector<pkitool::ConfigFinding> findings;

  // The first syntax finding in line order, or null.
  const pkitool::ConfigFinding* SyntaxError() const {
    for (const auto& finding : findings) {
      if (finding.syntax) return &finding;
    }
    return nullptr;
  }
};

// kCreate edits as kEdit does and creates the settings folder when missing.
enum class Access { kRead, kEdit, kCreate };

// Reads the folder's file with the library's reader (it never waits on a
// FIFO and reads no more than a configuration can hold); prints why and
// returns the exit status when it cannot, else 0. For an edit the
// configuration's lock is taken first; a file
// the library refuses for its permissions is still edited (its owner and
// mode stay). Findings are printed as warnings unless `quietFindings`.
int Load(const char* verb, Access access, Loaded& loaded, bool quietFindings = false) {
  // Steps in order: settings folder, lock (edits only), leftover temporaries removed, file read,
  // record parsed by the library, line checks. A bad settings folder and a file the library cannot
  // read or refuses give 2; a lock that cannot be taken or a record that cannot be parsed gives 1.
  const std::string prefix = std::string("pkitool config ") + verb;
  std::string error;
  const bool edit = access != Access::kRead;
  if (!pkitool::SettingsFolder(access == Access::kCreate, loaded.folder, error)) {
    std::fprintf(stderr, "%s: %s\n", prefix.c_str(), error.c_str());
    return pkitool::kExitUsage;
  }
  loaded.path = ConfigPath(loaded.folder);
  if (edit) {
    loaded.lock.emplace(loaded.path);
    if (!loaded.lock->Held()) {
      // Mostly a folder the user may not write: say so, as the write would.
      const int cause = ::access(loaded.folder.c_str(), W_OK) != 0 ? errno : 0;
      std::fprintf(stderr, "%s: cannot write %s: %s\n", prefix.c_str(), loaded.path.c_str(),
                   cause != 0 ? std::strerror(cause) : "its lock file cannot be taken");
      return pkitool::kExitFailed;
    }
    // Done only for edits, and only while the lock is held.
    pki::platform::RemoveEarlierTemporaries(pki::platform::ReplaceTarget(loaded.path));
  }
  std::string problem;
  switch (pki::config::ReadWholeFile(loaded.path, loaded.text, &problem)) {
    case pki::config::FileRead::kRead:
      loaded.exists = true;
      break;
    // A missing file leaves `exists` false; show and get then report the defaults, and set starts
    // from an empty text.
    case pki::config::FileRead::kMissing:
      break;
    case pki::config::FileRead::kUntrusted:
      // An edit goes on with the text as ReadWholeFile left it; ReplaceFile then keeps the file's
      // owner and mode.
      if (edit) {
        std::fprintf(stderr, "%s: warning: the library does not read %s: %s\n", prefix.c_str(),
                     loaded.path.c_str(), problem.c_str());
        loaded.exists = true;
        break;
      }
      std::fprintf(stderr, "%s: %s: the library refuses this file: %s (make it writable by its owner only)\n",
                   prefix.c_str(), loaded.path.c_str(), problem.c_str());
      return pkitool::kExitUsage;
    case pki::config::FileRead::kUnreadable:
      std::fprintf(stderr, "%s: cannot read %s: %s\n", prefix.c_str(), loaded.path.c_str(), problem.c_str());
      return pkitool::kExitUsage;
  }
  PkiConfig* raw = nullptr;
  uint32_t line = 0, column = 0;
  // The line and column it returns, and its status, are not used; positions come from
  // CheckConfigText, and only a null record counts as a failure.
  PKI_ReadConfigString(&raw, loaded.text.c_str(), &line, &column);
  loaded.config.reset(raw);
  if (!loaded.config) {
    std::fprintf(stderr, "%s: cannot read the configuration\n", prefix.c_str());
    return pkitool::kExitFailed;
  }
  loaded.findings = pkitool::CheckConfigText(loaded.text);
  // show --json passes quietFindings, because its findings go into the JSON "warnings" instead.
  if (!quietFindings) pkitool::PrintConfigFindings(stderr, prefix, loaded.path, loaded.findings);
  return 0;
}

// The record the library makes from an empty text, holding every default; null on failure, which
// the verbs turn into exit status 1.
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
    "Prints every setting of pki_config with the value the library reads,\n"
    "marking the values that are the defaults. The file is read from DIR, or from\n"
    "the user's settings folder. Every line the library reads differently from\n"
    "what it says is reported on stderr with its line, column and text: a value\n"
    "that is no number (read as 0), an unknown or misspelled key, a key set more\n"
    "than once (the first line wins), a malformed list item, a syntax error (the\n"
    "line is ignored).\n";

const char kGetUsage[] =
    "usage: pkitool config get KEY [--settings DIR] [--json]\n"
    "\n"
    "Prints the value the library reads for one setting (its default when the\n"
    "file does not set it). Lists print as the file holds them: items joined\n"
    "with \",\". Lines the library reads differently from what they say are\n"
    "reported on stderr, as by 'config show'.\n";

// Ends with "Keys:\n" because PrintKeys prints the list right after it.
const char kSetUsage[] =
    "usage: pkitool config set KEY VALUE [--settings DIR] [--force]\n"
    "\n"
    "Changes one setting in pki_config: the line of KEY that the library reads\n"
    "(the first, when there are several) gets the new value, keeping its\n"
    "trailing comment; without such a line \"KEY = VALUE\" is appended. No other\n"
    "line changes. The tool prints what it wrote. List settings take items\n"
    "separated by \",\"; an empty VALUE empties a list (its lines are removed).\n"
    "PKCS11Providers items are 'enabled;module path;entry text;slot id',\n"
    "OCSPResponders items are 'enabled;url'. A comma inside an LDAP URL (in its\n"
    "DN, say) is written as %2C. Without --settings the user's settings folder\n"
    "is used (and created when missing).\n"
    "\n"
    "When the existing file has a syntax error, set reports its line and column\n"
    "and changes nothing (exit status 2); --force writes anyway (the bad line is\n"
    "kept as it is).\n"
    "\n"
    "Keys:\n";

const char kUnsetUsage[] =
    "usage: pkitool config unset KEY [--settings DIR]\n"
    "\n"
    "Removes every line that sets KEY from pki_config, so that its default\n"
    "applies, and prints what it removed. No other line changes.\n";

void PrintKeys(FILE* out) {
  // Names are padded to 25 columns, the same width show uses.
  for (const KeyInfo& key : kKeys) std::fprintf(out, "  %-25s %s\n", key.name, key.help);
}

// Exit status: 2 on a usage error, as Load returns, or 1 when a value cannot be read.
int Show(int argc, char** argv) {
  Options options;
  if (!ParseOptions("show", argc, argv, true, false, options)) return 2;
  if (options.help) {
    std::fputs(kShowUsage, stdout);
    std::fputs(pkitool::kCommonOptionsHelp, stdout);
    return 0;
  }
  if (!options.positional.empty()) {
    std::fprintf(stderr, "pkitool config show: unexpected argument '%s'\n", options.positional[0].c_str());
    return 2;
  }
  Loaded loaded;
  if (const int status = Load("show", Access::kRead, loaded, options.json); status != 0) return status;
  ConfigPtr defaults = Defaults();
  if (!defaults) return 1;
  if (options.json) {
    const pkitool::ConfigFinding* syntax = loaded.SyntaxError();
    // "syntaxError" is the first syntax finding, which also shows up in "warnings" with the
    // others.
    std::string out = "{\"file\":" + JsonString(loaded.path) + ",\"syntaxError\":";
    out += syntax != nullptr
               ? "{\"line\":" + std::to_string(syntax->line) + ",\"column\":" + std::to_string(syntax->column) + "}"
               : std::string("null");
    out += ",\"warnings\":[";
    for (size_t i = 0; i < loaded.findings.size(); ++i) {
      const pkitool::ConfigFinding& finding = loaded.findings[i];
      out += std::string(i > 0 ? "," : "") + "{\"line\":" + std::to_string(finding.line) +
             ",\"column\":" + std::to_string(finding.column) + ",\"message\":" + JsonString(finding.message) +
             ",\"text\":" + JsonString(finding.text) + "}";
    }
    out += "],\"settings\":[";
    bool first = true;
    bool failed = false;
    for (const KeyInfo& key : kKeys) {
      // `failed` collects the failures of all keys, and nothing goes to stdout unless every key
      // was read.
      const std::string value = ValueOf(loaded.folder, *loaded.config, key, failed);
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
  // The header is printed even when the file does not exist. Lines printed before a key that
  // cannot be read stay on stdout.
  std::printf("# %s\n", loaded.path.c_str());
  for (const KeyInfo& key : kKeys) {
    bool failed = false;
    const std::string value = ValueOf(loaded.folder, *loaded.config, key, failed);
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
    std::fputs(pkitool::kCommonOptionsHelp, stdout);
    return 0;
  }
  // Exactly one key; its case may differ, and the JSON shows the right spelling.
  if (options.positional.size() != 1) {
    std::fputs(kGetUsage, stderr);
    return 2;
  }
  const KeyInfo* key = FindKey(options.positional[0]);
  if (key == nullptr) {
    std::fprintf(stderr, "pkitool config get: unknown key '%s'\n", options.positional[0].c_str());
    return 2;
  }
  Loaded loaded;
  if (const int status = Load("get", Access::kRead, loaded); status != 0) return status;
  ConfigPtr defaults = Defaults();
  if (!defaults) return 1;
  bool failed = false;
  const std::string value = ValueOf(loaded.folder, *loaded.config, *key, failed);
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

// {3} gives "3", {3, 7} gives "3 and 7", {3, 7, 9} gives "3, 7 and 9".
std::string LineList(const std::vector<uint32_t>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += (i == 0 ? "" : i + 1 == lines.size() ? " and " : ", ") + std::to_string(lines[i]);
  }
  return out;
}

// Replaces the folder's file with the edited text as the library does
// (through a link to its target, keeping owner, group and mode; 0600 and the
// folder's owner when it is new).
int WriteEdit(const char* verb, const Loaded& loaded, const std::string& text) {
  // Cleared so that a failure that sets no errno prints no old reason.
  errno = 0;
  if (!pki::platform::ReplaceFile(loaded.path, text, 0600)) {
    std::fprintf(stderr, "pkitool config %s: cannot write %s%s%s\n", verb, loaded.path.c_str(), errno != 0 ? ": " : "",
                 errno != 0 ? std::strerror(errno) : "");
    return pkitool::kExitFailed;
  }
  return pkitool::kExitOk;
}

// Refuses to write over a file the library cannot read in full, unless forced.
bool RefuseSyntaxError(const char* verb, const Loaded& loaded, bool force) {
  const pkitool::ConfigFinding* syntax = loaded.SyntaxError();
  if (syntax == nullptr || force) return false;
  std::fprintf(stderr,
               "pkitool config %s: %s: syntax error at line %u, column %u; nothing written "
               "(fix the file, or use --force to write anyway)\n",
               verb, loaded.path.c_str(), syntax->line, syntax->column);
  return true;
}

int Unset(const KeyInfo& key, const Loaded& loaded) {
  // Only lines with exactly this spelling are removed; a wrongly cased line in the file stays,
  // since the library ignores it anyway.
  const pkitool::ConfigEdit edit = pkitool::UnsetConfigKey(loaded.text, key.name);
  // Nothing to remove: no write, and exit status 0.
  if (edit.lines.empty()) {
    std::printf("%s is not set in %s; its default applies\n", key.name, loaded.path.c_str());
    return pkitool::kExitOk;
  }
  if (const int status = WriteEdit("unset", loaded, edit.text); status != 0) return status;
  std::printf("Removed %s from %s (line%s %s)\n", key.name, loaded.path.c_str(), edit.lines.size() == 1 ? "" : "s",
              LineList(edit.lines).c_str());
  return pkitool::kExitOk;
}

// The key and value are checked before Load, so a bad value never takes the lock or creates the
// default folder. kCreate creates that folder when it is missing.
int Set(int argc, char** argv) {
  Options options;
  if (!ParseOptions("set", argc, argv, false, true, options)) return 2;
  if (options.help) {
    std::fputs(kSetUsage, stdout);
    PrintKeys(stdout);
    std::fputs("\nOptions:\n", stdout);
    std::fputs(pkitool::kCommonOptionsHelp, stdout);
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
  // Never null: FindKey returned a KeyInfo whose name equals a known key's exact name.
  const pki::config::KnownKey& known = *pkitool::FindExactConfigKey(key->name);
  const std::string& value = options.positional[1];
  if (const std::string problem = pkitool::CheckConfigValue(known, value); !problem.empty()) {
    std::fprintf(stderr, "pkitool config set: %s: %s\n", key->name, problem.c_str());
    return 2;
  }
  Loaded loaded;
  if (const int status = Load("set", Access::kCreate, loaded); status != 0) return status;
  if (RefuseSyntaxError("set", loaded, options.force)) return pkitool::kExitUsage;

  // The value as the library reads it back: its items, trimmed, joined
  // with ",". An empty list is the default of every list setting.
  std::string written;
  // What is written is rebuilt from SplitList's items rather than taken from the raw argument, so
  // the printed line shows what the library will read back.
  for (const std::string& item : pki::config::SplitList(value)) written += (written.empty() ? "" : ",") + item;
  // An empty list goes through Unset, which removes the key's lines instead of writing "KEY = ".
  if (written.empty()) return Unset(*key, loaded);
  const pkitool::ConfigEdit edit = pkitool::SetConfigKey(loaded.text, key->name, written);
  if (const int status = WriteEdit("set", loaded, edit.text); status != 0) return status;
  // SetConfigKey always records exactly one line, so front() exists.
  std::printf("%s %s = %s %s %s (line %u)\n", edit.appended ? "Added" : "Set", key->name, written.c_str(),
              edit.appended ? "to" : "in", loaded.path.c_str(), edit.lines.front());
  return pkitool::kExitOk;
}

int UnsetCommand(int argc, char** argv) {
  Options options;
  // --force is accepted here too, so unset can also write over a file with a syntax error.
  if (!ParseOptions("unset", argc, argv, false, true, options)) return 2;
  if (options.help) {
    std::fputs(kUnsetUsage, stdout);
    std::fputs(pkitool::kCommonOptionsHelp, stdout);
    return 0;
  }
  if (options.positional.size() != 1) {
    std::fputs(kUnsetUsage, stderr);
    return 2;
  }
  const KeyInfo* key = FindKey(options.positional[0]);
  if (key == nullptr) {
    std::fprintf(stderr, "pkitool config unset: unknown key '%s'\n", options.positional[0].c_str());
    return 2;
  }
  Loaded loaded;
  // kEdit does not create the default folder; a missing folder shows up when the lock cannot be
  // taken.
  if (const int status = Load("unset", Access::kEdit, loaded); status != 0) return status;
  if (RefuseSyntaxError("unset", loaded, options.force)) return pkitool::kExitUsage;
  return Unset(*key, loaded);
}

const char kConfigUsage[] =
    "usage: pkitool config <show|get|set|unset> [options]\n"
    "\n"
    "  show              print every setting, marking defaults\n"
    "  get KEY           print one setting's value\n"
    "  set KEY VALUE     change one setting (only its line changes)\n"
    "  unset KEY         remove a setting's lines, so that its default applies\n"
    "\n"
    "Common options:\n"
    "  --settings DIR    the settings folder holding pki_config (default: the\n"
    "                    user's settings folder); a folder given must exist\n"
    "  --json            machine-readable output (show, get)\n"
    "\n"
    "Every verb reports, on stderr, each line of pki_config that the library\n"
    "reads differently from what it says. Run 'pkitool config <verb> --help'\n"
    "for details.\n";

}  // namespace

// argv starts at the verb. Each verb gets the arguments after it. A common option placed before
// the verb, as in "config -q show", is reported as an unknown verb.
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
  if (verb == "unset") return UnsetCommand(argc - 1, argv + 1);
  std::fprintf(stderr, "pkitool config: unknown verb '%s'\n", verb.c_str());
  std::fputs(kConfigUsage, stderr);
  return 2;
}
