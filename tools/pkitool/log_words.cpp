/*
 * Appends a plain-language reading to log lines that carry a known error number. WithErrorWords
 * looks past an optional "PKI: " prefix and picks one of four line kinds by how the message
 * starts: PKCS11, HTTP, LDAP, or a bare "error N". It reads the number with NumberAfter and
 * NumberAt, then looks it up in that kind's table with Find; an errno takes its text from
 * std::generic_category instead. Pkcs11ErrorWords exposes the PKCS#11 table on its own. A line
 * whose number is missing or unknown comes back unchanged.
 */
#include "log_words.h"

#include <p11-kit/pkcs11.h>

#include <cctype>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <system_error>

namespace pkitool {

namespace {

// Pairs a code with its text. The tables are scanned in order, so entry order does not matter
// unless a value appears twice, in which case the first entry wins.
struct Word {
  unsigned long value;
  const char* text;
};

// Keyed by the CKR_ constants from p11-kit's pkcs11.h. Each text begins with the constant's name,
// so the annotation shows both the name and its meaning.
constexpr Word kPkcs11Words[] = {
    {CKR_CANCEL, "CKR_CANCEL: the operation was cancelled"},
    {CKR_HOST_MEMORY, "CKR_HOST_MEMORY: the module ran out of memory"},
    {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID: the module has no such slot"},
    {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR: the module failed and cannot recover"},
    {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED: the module could not do what was asked"},
    {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD: the module refused the arguments"},
    {CKR_NO_EVENT, "CKR_NO_EVENT: no slot event is waiting"},
    {CKR_CANT_LOCK, "CKR_CANT_LOCK: the module cannot lock for several threads"},
    {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID: the object has no such attribute"},
    {CKR_DATA_INVALID, "CKR_DATA_INVALID: the data is not valid for this operation"},
    {CKR_DATA_LEN_RANGE, "CKR_DATA_LEN_RANGE: the data has the wrong length for this operation"},
    {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR: the token or its reader failed"},
    {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY: the token ran out of memory"},
    {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED: the token was removed"},
    {CKR_FUNCTION_CANCELED, "CKR_FUNCTION_CANCELED: the operation was cancelled"},
    {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED: the module does not offer this function"},
    {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID: the key is not on the token"},
    {CKR_KEY_TYPE_INCONSISTENT, "CKR_KEY_TYPE_INCONSISTENT: the key does not fit the mechanism"},
    {CKR_KEY_FUNCTION_NOT_PERMITTED, "CKR_KEY_FUNCTION_NOT_PERMITTED: the key may not be used for this"},
    {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID: the token does not offer this mechanism"},
    {CKR_MECHANISM_PARAM_INVALID, "CKR_MECHANISM_PARAM_INVALID: the mechanism's parameters are refused"},
    {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID: the object is not on the token"},
    {CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE: another operation is still running in the session"},
    {CKR_OPERATION_NOT_INITIALIZED, "CKR_OPERATION_NOT_INITIALIZED: the operation was not started"},
    {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT: the PIN is wrong"},
    {CKR_PIN_INVALID, "CKR_PIN_INVALID: the PIN has characters the token does not take"},
    {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE: the PIN is too long or too short"},
    {CKR_PIN_EXPIRED, "CKR_PIN_EXPIRED: the PIN has expired"},
    {CKR_PIN_LOCKED, "CKR_PIN_LOCKED: the PIN is locked"},
    {CKR_SESSION_CLOSED, "CKR_SESSION_CLOSED: the session was closed"},
    {CKR_SESSION_COUNT, "CKR_SESSION_COUNT: the token has no more sessions"},
    {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID: the session is gone"},
    {CKR_SIGNATURE_INVALID, "CKR_SIGNATURE_INVALID: the signature is not valid"},
    {CKR_TEMPLATE_INCOMPLETE, "CKR_TEMPLATE_INCOMPLETE: attributes are missing"},
    {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT: no token is in the slot"},
    {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED: the module does not recognise the token"},
    {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN: already logged in"},
    {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN: the token needs a login first"},
    {CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED: the token has no user PIN yet"},
    {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL: the result does not fit the buffer"},
    {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED: the module was not initialised"},
    {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED: the module was initialised already"},
};

// The transfer numbers of the HTTP client's log lines (WinINet's numbering).
constexpr Word kTransferWords[] = {
    {14, "out of memory"},
    {126, "the HTTP library (libcurl) cannot be loaded"},
    {12002, "the server did not answer in time"},
    {12004, "internal error of the HTTP client"},
    {12005, "the address is not a valid URL"},
    {12006, "the URL's scheme is not http or https"},
    {12007, "the server's name does not resolve"},
    {12029, "the connection to the server failed"},
    {12030, "the connection was aborted"},
    {12045, "the server's certificate is not trusted"},
    {12152, "the server's answer is not valid HTTP"},
    {12156, "a redirect could not be followed"},
    {12157, "the TLS handshake failed"},
};

// The LDAP result codes the LDAP lines name by number alone.
constexpr Word kLdapWords[] = {
    {1, "operationsError: the server wants a bound session"},
    {10, "referral: the server points to another server"},
    {32, "noSuchObject: the entry does not exist"},
    {49, "invalidCredentials: the bind was refused"},
    {50, "insufficientAccessRights: the server does not allow the read"},
    {51, "busy: the server is busy"},
    {52, "unavailable: the server is unavailable"},
};

// Linear scan over [begin, end). Returns the first matching text, or nullptr when no entry has the
// value, so callers must check before using the result.
const char* Find(const Word* begin, const Word* end, unsigned long value) {
  for (const Word* w = begin; w != end; ++w) {
    if (w->value == value) return w->text;
  }
  return nullptr;
}

// hex records whether the number was written with "0x", so a PKCS#11 code can be printed back in
// the same base it was read in.
struct Number {
  unsigned long value;
  bool hex;
};

// The number at the start of `text`: "0x" and hex digits, or decimal
// digits. Nothing when no digit follows.
std::optional<Number> NumberAt(std::string_view text) {
  int base = 10;
  // The prefix counts only when something follows it. "0x" on its own stays base 10, reads the
  // '0', stops at 'x' and yields decimal 0.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  unsigned long value = 0;
  size_t digits = 0;
  // Reads at most 16 digits, which bounds the value; a longer run is cut short rather than
  // rejected.
  for (; digits < text.size() && digits < 16; ++digits) {
    const unsigned char c = static_cast<unsigned char>(text[digits]);
    int digit = -1;
    if (std::isdigit(c)) digit = c - '0';
    // Hex letters map case-insensitively, e.g. 'F' becomes 'f' - 'a' + 10 = 15. For "0x54." the
    // loop reads 5 and 4, stops at '.', and yields 84 with hex set.
    if (base == 16 && std::isxdigit(c) && !std::isdigit(c)) digit = std::tolower(c) - 'a' + 10;
    if (digit < 0) break;
    value = value * static_cast<unsigned long>(base) + static_cast<unsigned long>(digit);
  }
  // Covers text that has no digit at the start, e.g. "0xzz" or an empty view.
  if (digits == 0) return std::nullopt;
  return Number{value, base == 16};
}

// The number that follows the first of `markers` found in `message`.
std::optional<Number> NumberAfter(std::string_view message, std::initializer_list<std::string_view> markers) {
  // Markers are tried in list order, and the first marker found anywhere wins, at its first
  // occurrence. This is why "rror (" comes before "rror ": in "Error (0x54)", trying "rror " first
  // would leave "(0x54)", where NumberAt finds no digit.
  for (std::string_view marker : markers) {
    const size_t at = message.find(marker);
    if (at != std::string_view::npos) return NumberAt(message.substr(at + marker.size()));
  }
  return std::nullopt;
}

}  // namespace

// Returns an empty string for a value the table does not hold.
std::string Pkcs11ErrorWords(unsigned long value) {
  const char* text = Find(std::begin(kPkcs11Words), std::end(kPkcs11Words), value);
  return text != nullptr ? text : "";
}

std::string WithErrorWords(std::string_view line) {
  std::string_view message = line;
  // rfind(x, 0) == 0 tests whether the message starts with x. The prefix is dropped only for
  // matching; the returned line keeps it.
  if (message.rfind("PKI: ", 0) == 0) message.remove_prefix(5);
  std::string number, words;
  if (message.rfind("PKCS11:", 0) == 0) {
    // "Error 0x00000054.", "error 0x%08lx", "Error (0x%lx)", "Error %lu."
    if (const auto found = NumberAfter(message, {"rror (", "rror "})) {
      char text[32];
      std::snprintf(text, sizeof text, found->hex ? "0x%08lx" : "%lu", found->value);
      number = text;
      words = Pkcs11ErrorWords(found->value);
    }
  } else if (message.rfind("HTTP: ERROR: ", 0) == 0) {
    // Numbers here are shown in decimal whatever their prefix. "Failed: (" is tried first so its
    // parenthesis is skipped.
    if (const auto found = NumberAfter(message, {"Failed: (", "failed: "})) {
      number = std::to_string(found->value);
      if (const char* text = Find(std::begin(kTransferWords), std::end(kTransferWords), found->value)) words = text;
    }
  } else if (message.rfind("LDAP: ldap query failed (", 0) == 0) {
    if (const auto found = NumberAfter(message, {"failed ("})) {
      // The "LDAP " prefix tells the result code apart from the other numbering schemes in the
      // annotation.
      number = "LDAP " + std::to_string(found->value);
      if (const char* text = Find(std::begin(kLdapWords), std::end(kLdapWords), found->value)) words = text;
    }
  } else if (message.rfind("error ", 0) == 0) {
    // A system call's errno, the whole message being "error N".
    const std::string_view digits = message.substr(6);
    const auto found = NumberAt(digits);
    // Accepts only a message that is entirely decimal digits after "error " and whose value lies
    // in 1..4095. For example, "error 2" passes, while "error 0x2", "error 2." and "error 0" are
    // left alone.
    if (found && !found->hex && digits.find_first_not_of("0123456789") == std::string_view::npos &&
        found->value > 0 && found->value < 4096) {
      number = "errno " + std::to_string(found->value);
      words = std::error_code(static_cast<int>(found->value), std::generic_category()).message();
    }
  }
  std::string shown(line);
  // The annotation follows two spaces, e.g. "...  [0x00000054: CKR_...]". It is added only when
  // text was found, so a number alone never shows.
  if (!words.empty()) shown += "  [" + number + ": " + words + "]";
  return shown;
}

}  // namespace pkitool
