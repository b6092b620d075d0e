// ConfigDefaults: the known configuration keys and their default texts.
#ifndef PKI_CONFIG_CONFIG_DEFAULTS_H
#define PKI_CONFIG_CONFIG_DEFAULTS_H

#include <array>
#include <string_view>

namespace pki::config {

enum class KeyKind {
  kUnsigned,        // unsigned 32-bit number
  kSigned,          // signed 32-bit number
  kTextList,        // list of texts
  kPkcs11List,      // list of "enabled;module;entry;slot"
  kResponderList,   // list of "enabled;url"
};

struct KnownKey {
  std::string_view key;
  KeyKind kind;
  std::string_view defaultText;
};

// The 18 keys in table order. Constant data, ready before any code runs.
inline constexpr std::array<KnownKey, 18> kConfigDefaults{{
    {"LdapURLs", KeyKind::kTextList, ""},
    {"LdapTimeout", KeyKind::kUnsigned, "10"},
    {"SshUseSystemTrusts", KeyKind::kUnsigned, "1"},
    {"SslUseSystemTrusts", KeyKind::kUnsigned, "1"},
    {"PKCS11Providers", KeyKind::kPkcs11List, ""},
    {"PKCS11DisconnectOnRemove", KeyKind::kUnsigned, "0"},
    {"PKCS11DisconnectDelay", KeyKind::kUnsigned, "0"},
    {"PKCS11ConnectOnInsert", KeyKind::kUnsigned, "0"},
    {"OCSPResponders", KeyKind::kResponderList, ""},
    {"OCSPNonce", KeyKind::kUnsigned, "0"},
    {"OCSPErrSec", KeyKind::kSigned, "3900"},
    {"OCSPMaxAge", KeyKind::kSigned, "-1"},
    {"AllowMD5", KeyKind::kUnsigned, "0"},
    {"AllowMD2", KeyKind::kUnsigned, "0"},
    {"IncludeExpiredCerts", KeyKind::kUnsigned, "0"},
    {"LimitTLSClientAuthAlgs", KeyKind::kUnsigned, "0"},
    {"ValidateTrustAnchors", KeyKind::kUnsigned, "0"},
    {"DisableCache", KeyKind::kUnsigned, "0"},
}};

// The known key named `key` (case-sensitive), or null.
const KnownKey* FindKnownKey(std::string_view key);

}  // namespace pki::config

#endif
