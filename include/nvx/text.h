// Text renderings of OpenSSL objects. None of these throws on bad input: a
// null argument, an empty value or a failing OpenSSL call gives "".
#ifndef NVX_TEXT_H
#define NVX_TEXT_H

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>

#include "nvx/export.h"

namespace NVX {

// Name-printing flag sets used throughout the library.
constexpr uint32_t kNameDisplay = 0x12031F;  // "CN=host, O=Example, C=US"
constexpr uint32_t kNameCompare = 0x1110316; // RFC 2253 order, "," separators, no escaping
constexpr uint32_t kNameValues = 0x710317;   // values only, for cache file names

// Each byte as two upper-case hexadecimal digits, no separators.
NVX_API std::string buf_to_hexstr(const unsigned char* data, uint32_t length);
// Upper-case hexadecimal, "-" in front of a negative value, "0" for zero.
NVX_API std::string ASN1INT_to_str(const ASN1_INTEGER* value);
// The string's content bytes as upper-case hexadecimal pairs.
NVX_API std::string ASN1OCT_to_hexstr(const ASN1_STRING* value);
// The string printed with RFC 2253 escaping and conversion to UTF-8.
NVX_API std::string ASN1STR_to_str(const ASN1_STRING* value);
// OpenSSL's form, for example "Jan  2 03:04:05 2030 GMT".
NVX_API std::string ASN1_GENERALIZEDTIME_to_str(const ASN1_GENERALIZEDTIME* value);
// The pending text of a memory stream up to and including its first line feed.
NVX_API std::string BIO_to_str(BIO* bio);
// The same text as a new string; never null. Release with BIO_free_LPSTR.
NVX_API char* BIO_alloc_LPSTR(BIO* bio);
NVX_API void BIO_free_LPSTR(char* text);
// The entries as a temporary name, printed with kNameCompare.
NVX_API std::string X509_NAME_ENTRIES_to_str(const STACK_OF(X509_NAME_ENTRY) * entries);
// The first common name of the name.
NVX_API std::string X509_NAME_get_cn(const X509_NAME* name);
// The name printed by X509_NAME_print_ex with the given flags.
NVX_API std::string X509_NAME_to_str(const X509_NAME* name, uint32_t flags);

}  // namespace NVX

#endif
