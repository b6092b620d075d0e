// ConfigDefaults: the known configuration keys and their default texts.
#ifndef PKI_CONFIG_CONFIG_DEFAULTS_H
#define PKI_CONFIG_CONFIG_DEFAULTS_H

#include <array>
#include <cstdint>
#include <string_view>

namespace pki::config {

inline constexpr int64_t kUnsignedMax = 4294967295;
inline constexpr int64_t kSignedMin = -2147483648LL;
inline constexpr int64_t kSignedMax = 2147483647;
// The longest wait a setting may ask for, in seconds.
inline constexpr int64_t kLongestWait = 3600;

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
  // The values a numeric key may take (unsigned keys: as unsigned numbers).
  // The library reads a value outside them as the default; the tool refuses
  // to write one. Keys that bound a wait or an age have tight ranges.
  int64_t min = 0;
  int64_t max = kUnsignedMax;
};

// The 18 keys in table order. Constant data, ready before any code runs.
inline constexpr std::array<KnownKey, 18> kConfigDefaults{{
    {"LdapURLs", KeyKind::kTextList, ""},
    {"LdapTimeout", KeyKind::kUnsigned, "10", 0, kLongestWait},  // 0: the engine's default
    {"SshUseSystemTrusts", KeyKind::kUnsigned, "1"},
    {"SslUseSystemTrusts", KeyKind::kUnsigned, "1"},
    {"PKCS11Providers", KeyKind::kPkcs11List, ""},
    {"PKCS11DisconnectOnRemove", KeyKind::kUnsigned, "0"},
    {"PKCS11DisconnectDelay", KeyKind::kUnsigned, "0", 0, kLongestWait},
    {"PKCS11ConnectOnInsert", KeyKind::kUnsigned, "0"},
    {"OCSPResponders", KeyKind::kResponderList, ""},
    {"OCSPNonce", KeyKind::kUnsigned, "0"},
    {"OCSPErrSec", KeyKind::kSigned, "3900", kSignedMin, kSignedMax},
    {"OCSPMaxAge", KeyKind::kSigned, "-1", kSignedMin, kSignedMax},  // negative: no limit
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
