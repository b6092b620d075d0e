// libpki: the identity string, the one line in which a host remembers which
// client certificate a session uses.
//
// The line is made of sections separated by "|": "CERT:" followed by an
// identity label (or by "AT_CX" for automatic selection) and "FILTER:"
// followed by a filter text. A line without either keyword is a bare
// identity label. Keywords are found as case-sensitive substrings anywhere
// in the line. Usual forms:
//   FILTER:<filter>|CERT:<label>     FILTER:<filter>|CERT:AT_CX
//   CERT:<label>                     <label>
//
// A host gets a parser from PKI_GetIdentityStringParser and gives it back
// with PKI_FreeIdentityStringParser. Texts that the parser returns belong to
// it and stay valid until the next call that changes the parser.
#ifndef PKI_IDENTITY_STRING_H
#define PKI_IDENTITY_STRING_H

#include <cstdint>

#include "pki/pki.h"

// Certificate modes of GetCertMode and SetCertMode.
enum : uint32_t {
  PKI_CERT_MODE_NONE = 0,       // no certificate section
  PKI_CERT_MODE_AUTOMATIC = 1,  // "CERT:AT_CX"
  PKI_CERT_MODE_LABEL = 2,      // a certificate section with a label, or a bare label
};

// Result of SetFilter for a filter text that the line cannot hold.
inline constexpr uint32_t PKI_FILTER_REFUSED = 0x80070057u;

// Store type of a parser that has not found a certificate.
inline constexpr uint32_t PKI_NO_STORE_TYPE = 0xFFFFFFFFu;

class IIdentityStringParser {
 public:
  // Takes `line` (null empties the parser) and reads its filter. Returns 0.
  virtual uint32_t Parse(const char* line) = 0;                                             // 0
  virtual uint32_t GetCertMode() = 0;                                                       // 1
  // 0 removes the certificate section, 1 selects automatically; other
  // values change nothing. Returns 0.
  virtual uint32_t SetCertMode(int32_t mode) = 0;                                           // 2
  // Names the certificate; null or empty removes the certificate section.
  // Returns 0.
  virtual uint32_t SetCertLabel(const char* label) = 0;                                     // 3
  virtual const char* GetCertLabelText() = 0;                                               // 4
  virtual const char* GetIdentityString() = 0;                                              // 5
  // The certificate's label, or null when the line names none (no
  // certificate section, or automatic selection).
  virtual const char* GetCertLabel() = 0;                                                   // 6
  // Sets (or, with null, removes) the filter section. Returns 0, or
  // PKI_FILTER_REFUSED with the offending offset in `errorPosition`.
  virtual uint32_t SetFilter(const char* filter, uint32_t* errorPosition) = 0;              // 7
  // The filter, or null when the line has none.
  virtual const char* GetFilter() = 0;                                                      // 8
  // 1 when SetFilter would take `filter`; else 0 and the offset of the first
  // character it cannot hold in `errorPosition`.
  virtual uint32_t ValidateFilter(const char* filter, uint32_t* errorPosition) = 0;         // 9
  // Looks the label up among the user certificates of every store. Returns
  // 1 when a certificate has that label, else 0.
  virtual uint32_t SelectCertificate(const char* label) = 0;                                // 10
  // The selected certificate's subject display name (the label itself while
  // none was found).
  virtual const char* GetCertDisplayName() = 0;                                             // 11
  virtual uint32_t GetCertKeyType() = 0;                                                    // 12  PKI_KEY_*
  virtual uint32_t GetCertStoreType() = 0;                                                  // 13  provider type
  virtual const char* GetSelectedLabel() = 0;                                               // 14

 protected:
  // Parsers are destroyed by PKI_FreeIdentityStringParser only.
  ~IIdentityStringParser() = default;
};

#endif
