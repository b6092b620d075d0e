#include "nvx/text.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pki/crypto/owned.h"

namespace NVX {

namespace {

using pki::BIOPtr;
using pki::Crypto;

BIOPtr NewMemoryStream() { return BIOPtr(Crypto()->BIO_new(Crypto()->BIO_s_mem())); }

// The number of bytes waiting in a stream; 0 for a null stream or an error.
size_t PendingBytes(BIO* bio) {
  if (bio == nullptr) return 0;
  const long pending = Crypto()->BIO_ctrl(bio, BIO_CTRL_PENDING, 0, nullptr);
  return pending > 0 ? static_cast<size_t>(pending) : 0;
}

// Reads the stream's first line (up to and including the first line feed)
// into a zeroed buffer sized for all pending bytes. `pending` is the count
// taken before the read.
std::string ReadFirstLine(BIO* bio, size_t pending) {
  if (bio == nullptr) return {};
  ICryptoApi* api = Crypto();
  const size_t size = pending + 1;
  pki::CryptoBuffer<char> buffer(static_cast<char*>(api->CRYPTO_zalloc(size)));
  if (!buffer) return {};
  // BIO_gets stops after the first line feed: multi-line output yields its
  // first line only. Its size argument is an int.
  const int limit = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
  if (api->BIO_gets(bio, buffer.get(), limit) <= 0) return {};
  return std::string(buffer.get());
}

}  // namespace

std::string BIO_to_str(BIO* bio) { return ReadFirstLine(bio, PendingBytes(bio)); }

char* BIO_alloc_LPSTR(BIO* bio) {
  const size_t pending = PendingBytes(bio);
  const std::string text = ReadFirstLine(bio, pending);
  // pending + 2 bytes always hold the text (at most `pending` bytes) and its
  // terminator; the result is never null, an empty text included.
  auto* copy = static_cast<char*>(std::calloc(pending + 2, 1));
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, text.data(), text.size());
  return copy;
}

void BIO_free_LPSTR(char* text) { std::free(text); }

std::string buf_to_hexstr(const unsigned char* data, uint32_t length) {
  if (data == nullptr || length == 0) return {};
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(static_cast<size_t>(length) * 2);
  for (uint32_t i = 0; i < length; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0F];
  }
  return out;
}

std::string ASN1INT_to_str(const ASN1_INTEGER* value) {
  if (value == nullptr) return {};
  ICryptoApi* api = Crypto();
  pki::BIGNUMPtr bn(api->ASN1_INTEGER_to_BN(value, nullptr));
  if (!bn) return {};
  pki::CryptoBuffer<char> hex(api->BN_bn2hex(bn.get()));
  return hex ? std::string(hex.get()) : std::string();
}

std::string ASN1OCT_to_hexstr(const ASN1_STRING* value) {
  if (value == nullptr) return {};
  ICryptoApi* api = Crypto();
  const int length = api->ASN1_STRING_length(value);
  const unsigned char* data = api->ASN1_STRING_get0_data(value);
  if (length < 1 || data == nullptr) return {};
  return buf_to_hexstr(data, static_cast<uint32_t>(length));
}

std::string ASN1STR_to_str(const ASN1_STRING* value) {
  if (value == nullptr) return {};
  BIOPtr bio = NewMemoryStream();
  if (!bio) return {};
  if (Crypto()->ASN1_STRING_print_ex(bio.get(), value, ASN1_STRFLGS_RFC2253) < 0) return {};
  return BIO_to_str(bio.get());
}

std::string ASN1_GENERALIZEDTIME_to_str(const ASN1_GENERALIZEDTIME* value) {
  if (value == nullptr) return {};
  BIOPtr bio = NewMemoryStream();
  if (!bio) return {};
  if (Crypto()->ASN1_GENERALIZEDTIME_print(bio.get(), value) <= 0) return {};
  return BIO_to_str(bio.get());
}

std::string X509_NAME_to_str(const X509_NAME* name, uint32_t flags) {
  if (name == nullptr) return {};
  BIOPtr bio = NewMemoryStream();
  if (!bio) return {};
  if (Crypto()->X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) return {};
  return BIO_to_str(bio.get());
}

std::string X509_NAME_ENTRIES_to_str(const STACK_OF(X509_NAME_ENTRY) * entries) {
  ICryptoApi* api = Crypto();
  if (api->stack_X509_NAME_ENTRY_num(entries) == 0) return {};
  pki::X509_NAMEPtr name(api->NameFromEntries(entries));
  return X509_NAME_to_str(name.get(), kNameCompare);
}

std::string X509_NAME_get_cn(const X509_NAME* name) {
  if (name == nullptr) return {};
  ICryptoApi* api = Crypto();
  const int index = api->X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return {};
  X509_NAME_ENTRY* entry = api->X509_NAME_get_entry(name, index);
  if (entry == nullptr) return {};
  const ASN1_STRING* data = api->X509_NAME_ENTRY_get_data(entry);
  if (data == nullptr) return {};
  return ASN1STR_to_str(data);
}

}  // namespace NVX
