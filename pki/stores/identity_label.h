// Identity labels: "<prefix><subject display name>#SHA1_HASH:<Base64 hash>".
#ifndef PKI_STORES_IDENTITY_LABEL_H
#define PKI_STORES_IDENTITY_LABEL_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pki {

inline constexpr const char* kSystemLabelPrefix = "SystemCert:";
inline constexpr const char* kOwnLabelPrefix = "CorvaneCert:";
inline constexpr const char* kPkcs11LabelPrefix = "PKCS11Cert:";
inline constexpr const char* kHashMarker = "#SHA1_HASH:";

// Standard Base64 with "=" padding and no line breaks.
std::string Base64Encode(const unsigned char* data, size_t length);

// Decodes standard Base64, skipping white space. Nullopt for a character
// outside the alphabet, a misplaced "=", anything but white space after the
// padding, or more than `maxBytes` decoded bytes.
std::optional<std::vector<unsigned char>> Base64Decode(const std::string& text, size_t maxBytes);

// The label of a certificate of the given provider type (0, 1 or 2).
std::string BuildIdentityLabel(uint32_t providerType, const std::string& subjectName,
                               const unsigned char* keyHash, size_t keyHashLength);

// The store a label names, by substring search in the order system, own,
// PKCS#11: the provider type, or nullopt when the label names none.
std::optional<uint32_t> LabelStoreType(const std::string& label);

// The key hash of a label: the text after "#SHA1_HASH:", leading blanks and
// tabs skipped, cut at the next blank or tab, Base64-decoded (at most 20
// bytes). Nullopt when the marker is missing or the hash does not decode.
std::optional<std::vector<unsigned char>> LabelKeyHash(const std::string& label);

}  // namespace pki

#endif
