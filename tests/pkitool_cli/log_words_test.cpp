// The library's log lines as pkitool shows them: the line unchanged, then
// the error number it carries in words.
#include <gtest/gtest.h>

#include <string>

#include "tools/pkitool/log_words.h"

namespace {

TEST(LogWords, ErrorNumbersAreAddedInWordsAfterTheUnchangedLine) {
  struct Case {
    const char* line;
    const char* words;  // what is appended; "" when the line stays as it is
  };
  const Case cases[] = {
      // PKCS#11 return values, in hex and in decimal, with and without the
      // "PKI: " prefix of the library's lines.
      {"PKCS11: Slot event thread for reader (/usr/lib/softhsm/libsofthsm2.so) ended. Error 0x00000054.",
       "  [0x00000054: CKR_FUNCTION_NOT_SUPPORTED: the module does not offer this function]"},
      {"PKI: PKCS11: Login to the token (Smart Card) failed. Returned error 0x000000a0.",
       "  [0x000000a0: CKR_PIN_INCORRECT: the PIN is wrong]"},
      {"PKCS11: Error (0x70) decrypting: Unable to decrypt with hashAlgorithm(4).",
       "  [0x00000070: CKR_MECHANISM_INVALID: the token does not offer this mechanism]"},
      {"PKCS11: Unable to sign data with mechanism 1.  Error 257.",
       "  [257: CKR_USER_NOT_LOGGED_IN: the token needs a login first]"},
      {"PKCS11: Module 'x.so' failed to initialize. Error 0x00000005.",
       "  [0x00000005: CKR_GENERAL_ERROR: the module failed and cannot recover]"},
      // A value not known here keeps the line as it is.
      {"PKCS11: Module 'x.so' failed to initialize. Error 0x80001234.", ""},
      {"PKCS11:   Error occured during client pin prompt. Allow token to prompt if necessary.", ""},
      // HTTP transfer numbers.
      {"HTTP: ERROR: HttpSendRequest Failed: (12029) ", "  [12029: the connection to the server failed]"},
      {"HTTP: ERROR: InternetReadFile failed: 12030 0 Connection reset.", "  [12030: the connection was aborted]"},
      {"HTTP: ERROR: InternetOpen() failed: 126.", "  [126: the HTTP library (libcurl) cannot be loaded]"},
      // LDAP result codes named by number alone.
      {"LDAP: ldap query failed (10), try again after binding",
       "  [LDAP 10: referral: the server points to another server]"},
      // A system call's error number.
      {"error 13", "  [errno 13: Permission denied]"},
      {"error 0", ""},
      // Lines with numbers that are no error numbers stay as they are.
      {"Adding 0 trust anchors from a PKCS11 provider", ""},
      {"Certificate validation error at depth 0: certificate has expired (10)", ""},
      {"HTTP: Request status code: 404.", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pkitool::WithErrorWords(c.line), std::string(c.line) + c.words) << c.line;
  }
}

}  // namespace
