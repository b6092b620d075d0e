// libFuzzer target for pki_config texts.
//
// Whatever the input, reading it, writing the record back and reading that
// text again must give the same record, and the written text must have no
// syntax error. The same holds for the file writer, which updates the
// original text in place instead of starting from nothing. The exported
// functions are used where a text crosses the C interface.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "pki/config/config_document.h"
#include "pki/config/settings.h"
#include "pki/pki.h"

namespace {

using pki::config::ConfigDocument;
using pki::config::ConfigPtr;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "config_fuzz: %s\n", what);
  std::abort();
}

bool SameText(const char* a, const char* b) { return std::strcmp(a == nullptr ? "" : a, b == nullptr ? "" : b) == 0; }

bool SameRecord(const PkiConfig& a, const PkiConfig& b) {
  if (a.ldapUrlCount != b.ldapUrlCount || a.pkcs11ProviderCount != b.pkcs11ProviderCount ||
      a.ocspResponderCount != b.ocspResponderCount) {
    return false;
  }
  for (uint32_t i = 0; i < a.ldapUrlCount; ++i) {
    if (!SameText(a.ldapUrls[i], b.ldapUrls[i])) return false;
  }
  for (uint32_t i = 0; i < a.pkcs11ProviderCount; ++i) {
    const PkiPkcs11Entry& x = a.pkcs11Providers[i];
    const PkiPkcs11Entry& y = b.pkcs11Providers[i];
    if (!SameText(x.modulePath, y.modulePath) || !SameText(x.entryText, y.entryText) || x.enabled != y.enabled ||
        x.slotId != y.slotId) {
      return false;
    }
  }
  for (uint32_t i = 0; i < a.ocspResponderCount; ++i) {
    if (!SameText(a.ocspResponders[i].url, b.ocspResponders[i].url) ||
        a.ocspResponders[i].enabled != b.ocspResponders[i].enabled) {
      return false;
    }
  }
  return a.ldapTimeout == b.ldapTimeout && a.sshUseSystemTrusts == b.sshUseSystemTrusts &&
         a.sslUseSystemTrusts == b.sslUseSystemTrusts && a.pkcs11ConnectOnInsert == b.pkcs11ConnectOnInsert &&
         a.pkcs11DisconnectOnRemove == b.pkcs11DisconnectOnRemove &&
         a.pkcs11DisconnectDelay == b.pkcs11DisconnectDelay && a.ocspNonce == b.ocspNonce &&
         a.ocspErrSec == b.ocspErrSec && a.ocspMaxAge == b.ocspMaxAge && a.allowMd5 == b.allowMd5 &&
         a.allowMd2 == b.allowMd2 && a.includeExpiredCerts == b.includeExpiredCerts &&
         a.limitTlsClientAuthAlgs == b.limitTlsClientAuthAlgs &&
         a.validateTrustAnchors == b.validateTrustAnchors && a.disableCache == b.disableCache;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Every byte sequence goes through the parser and the writer without harm,
  // zero bytes included (a file may hold them).
  {
    ConfigDocument document = ConfigDocument::Parse(bytes);
    ConfigPtr record = pki::config::DocumentToConfig(document);
    pki::config::ApplyConfig(*record, document);
    (void)document.Serialize("\r\n");
  }

  // The record's texts are C texts and end at a zero byte, so the round trip
  // is checked on the text before the first one.
  const std::string_view input = bytes.substr(0, bytes.find('\0'));

  // Read.
  ConfigDocument original = ConfigDocument::Parse(input);
  ConfigPtr first = pki::config::DocumentToConfig(original);
  if (!pki::config::IsWritableRecord(*first)) Fail("a record read from text cannot be written");

  // Write it as a text and read that again.
  char* text = nullptr;
  if (PKI_WriteConfigString(first.get(), &text) != 1 || text == nullptr) Fail("PKI_WriteConfigString failed");
  PkiConfig* raw = nullptr;
  uint32_t line = 0, column = 0;
  const uint32_t status = PKI_ReadConfigString(&raw, text, &line, &column);
  ConfigPtr second(raw);
  PKI_FreeConfigString(text);
  if (status != 1) Fail("the written text has a syntax error");
  if (!second || !SameRecord(*first, *second)) Fail("the record changed after write and read");

  // Update the original text in place, as the file writer does.
  pki::config::ApplyConfig(*first, original);
  const std::string rewritten = original.Serialize("\r\n");
  ConfigPtr third = pki::config::DocumentToConfig(ConfigDocument::Parse(rewritten));
  if (!SameRecord(*first, *third)) Fail("the record changed after an in-place update");

  return 0;
}
