/*
 * Builds and parses identity labels. A label joins a prefix chosen by provider type, the subject
 * name, the hash marker and the Base64 of the key hash. Parsing finds the store type by substring
 * search and decodes the text after the marker with the strict decoder here, capped at 20 bytes.
 * The encoder's alphabet and DecodeChar are inverses, so an encoded hash decodes to the same
 * bytes.
 */
#include "pki/stores/identity_label.h"

#include "pki/providers.h"

namespace pki {

namespace {
// A symbol's position here is its 6-bit value, the same mapping DecodeChar returns.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
}  // namespace

std::string Base64Encode(const unsigned char* data, size_t length) {
  std::string out;
  // Four symbols for every three bytes, rounded up: 5 bytes reserve 8 characters.
  out.reserve((length + 2) / 3 * 4);
  for (size_t i = 0; i < length; i += 3) {
    const uint32_t b0 = data[i];
    // Missing bytes of the last group count as zero; the positions they would fill become "="
    // below, so 1 byte gives two symbols and "==".
    const uint32_t b1 = i + 1 < length ? data[i + 1] : 0;
    const uint32_t b2 = i + 2 < length ? data[i + 2] : 0;
    const uint32_t triple = (b0 << 16) | (b1 << 8) | b2;
    out += kAlphabet[(triple >> 18) & 0x3F];
    out += kAlphabet[(triple >> 12) & 0x3F];
    out += i + 1 < length ? kAlphabet[(triple >> 6) & 0x3F] : '=';
    out += i + 2 < length ? kAlphabet[triple & 0x3F] : '=';
  }
  return out;
}

std::optional<std::vector<unsigned char>> Base64Decode(const std::string& text, size_t maxBytes) {
  std::vector<unsigned char> out;
  // `bits` counts the bits not yet emitted, at most 12. Older bits shifted out of the 32-bit
  // accumulator are already emitted, so losing them is harmless.
  uint32_t accumulator = 0;
  int bits = 0;
  int symbols = 0;  // data symbols in the current group of four
  int padding = 0;
  for (char c : text) {
    if (IsSpace(c)) continue;
    if (c == '=') {
      // Padding completes a group that holds two or three symbols.
      if (padding == 0 && symbols < 2) return std::nullopt;
      ++padding;
      // A group may not grow past four, so "AB===" is rejected.
      if (symbols + padding > 4) return std::nullopt;
      continue;
    }
    if (padding > 0) return std::nullopt;  // data after the padding
    const int value = DecodeChar(c);
    if (value < 0) return std::nullopt;
    accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
    bits += 6;
    // The count wraps to 0 after a full group, so "ABCD=" is rejected by the check above.
    symbols = (symbols + 1) % 4;
    if (bits >= 8) {
      bits -= 8;
      // A byte is emitted once 8 bits are pending. Two symbols give 12 bits, one byte and 4 bits
      // left over.
      out.push_back(static_cast<unsigned char>((accumulator >> bits) & 0xFF));
      // Checked after each byte, so with a cap of 20 the 21st byte makes the result nullopt.
      if (out.size() > maxBytes) return std::nullopt;
    }
  }
  // "AB=" ends with 2 symbols and 1 pad, not 4, and is rejected; unpadded "AB" is accepted.
  if (padding > 0 && symbols + padding != 4) return std::nullopt;
  if (padding == 0 && symbols == 1) return std::nullopt;  // six bits cannot end a byte
  return out;
}

std::string BuildIdentityLabel(uint32_t providerType, const std::string& subjectName,
                               const unsigned char* keyHash, size_t keyHashLength) {
  // Any type other than system or PKCS#11 gets the own store's prefix.
  const char* prefix = providerType == PKI_PROVIDER_SYSTEM   ? kSystemLabelPrefix
                       : providerType == PKI_PROVIDER_PKCS11 ? kPkcs11LabelPrefix
                                                             : kOwnLabelPrefix;
  return prefix + subjectName + kHashMarker + Base64Encode(keyHash, keyHashLength);
}

std::optional<uint32_t> LabelStoreType(const std::string& label) {
  // The prefix may stand anywhere in the label. When several appear, the first test that matches
  // in this order wins.
  if (label.find(kSystemLabelPrefix) != std::string::npos) return PKI_PROVIDER_SYSTEM;
  if (label.find(kOwnLabelPrefix) != std::string::npos) return PKI_PROVIDER_OWN;
  if (label.find(kPkcs11LabelPrefix) != std::string::npos) return PKI_PROVIDER_PKCS11;
  return std::nullopt;
}

std::optional<std::vector<unsigned char>> LabelKeyHash(const std::string& label) {
  const auto marker = label.find(kHashMarker);
  if (marker == std::string::npos) return std::nullopt;
  size_t start = marker + std::char_traits<char>::length(kHashMarker);
  while (start < label.size() && (label[start] == ' ' || label[start] == '\t')) ++start;
  // The hash ends at the next blank or tab, so text after it is ignored.
  size_t end = start;
  while (end < label.size() && label[end] != ' ' && label[end] != '\t') ++end;
  // A hash that decodes to more than 20 bytes gives nullopt.
  return Base64Decode(label.substr(start, end - start), 20);
}

}  // namespace pki
