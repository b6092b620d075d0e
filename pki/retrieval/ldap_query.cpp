#include "pki/retrieval/ldap_query.h"

#include <ldap.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "pki/crypto/facade.h"
#include "pki/crypto/owned.h"
#include "pki/retrieval/log.h"

namespace pki {

const char* const kCertificateAttributes[] = {
    "userCertificate;binary",    "cACertificate;binary",        "userCertificate",
    "cACertificate",             "mosaicKMandSigCertificate",   "sdnsKMandSigCertificate",
    "fortezzaKMandSigCertificate", nullptr,
};

const char* const kCrlAttributes[] = {
    "certificateRevocationList;binary", "authorityRevocationList;binary", "certificateRevocationList",
    "authorityRevocationList",          "deltaRevocationList;binary",     "deltaRevocationList",
    "mosaicCertificateRevocationList",  "sdnsCertificateRevocationList",  "fortezzaCertificateRevocationList",
    nullptr,
};

namespace {

// Longest single wait inside one time-out, so that a cancel is noticed soon.
constexpr std::chrono::milliseconds kWaitSlice{100};

struct SessionDeleter {
  void operator()(LDAP* ld) const { ldap_unbind_ext_s(ld, nullptr, nullptr); }
};
using Session = std::unique_ptr<LDAP, SessionDeleter>;

struct MessageDeleter {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using Message = std::unique_ptr<LDAPMessage, MessageDeleter>;

// Host names go into an LDAP URL; only characters of host names and
// addresses are accepted, so that the text cannot change the URL's meaning.
bool PlainHost(const char* host) {
  for (const char* p = host; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) return false;
  }
  return true;
}

// Hexadecimal text to bytes, big-endian; empty when the text does not parse.
NVX::Bytes FromHex(const unsigned char* digits, size_t count) {
  ICryptoApi* crypto = Crypto();
  if (crypto == nullptr || count == 0) return NVX::Bytes();
  const std::string text(reinterpret_cast<const char*>(digits), count);
  BIGNUM* raw = nullptr;
  if (crypto->BN_hex2bn(&raw, text.c_str()) == 0) return NVX::Bytes();
  BIGNUMPtr number(raw);
  const int bytes = (crypto->BN_num_bits(number.get()) + 7) / 8;
  if (bytes <= 0) return NVX::Bytes();
  NVX::Bytes out(static_cast<uint32_t>(bytes));
  crypto->BN_bn2bin(number.get(), const_cast<unsigned char*>(out.GetData()));
  return out;
}

// The result code of an answer (its final result message).
int ResultCode(LDAP* ld, LDAPMessage* message) {
  int code = LDAP_SUCCESS;
  const int rc = ldap_parse_result(ld, message, &code, nullptr, nullptr, nullptr, nullptr, 0);
  return rc == LDAP_SUCCESS ? code : rc;
}

}  // namespace

LdapQuery::LdapQuery(uint32_t timeoutSeconds, const Logger* logger) : timeout_(timeoutSeconds), logger_(logger) {}

LdapQuery::~LdapQuery() = default;

NVX::Bytes LdapQuery::ConvertValue(const unsigned char* value, size_t length) {
  if (value == nullptr || length <= 5) return NVX::Bytes();
  if (value[0] == 0x30) return NVX::Bytes(static_cast<uint32_t>(length), value);
  if (std::memcmp(value, "{ASN}", 5) == 0) return FromHex(value + 5, length - 5);
  if (value[0] == '3' && value[1] == '0') return FromHex(value, length);
  return NVX::Bytes();
}

std::vector<NVX::Bytes> LdapQuery::Search(const char* host, uint32_t port, const char* baseDn,
                                          const char* const* attributes, int scope, const char* filter) {
  std::vector<NVX::Bytes> values;
  if (host == nullptr) host = "";
  PKI_RETRIEVAL_LOG(logger_, "LDAP: Attempt to download objects from '%s' port %d", host, static_cast<int>(port));

  LDAP* raw = nullptr;
  int rc = LDAP_PARAM_ERROR;
  if (PlainHost(host) && port <= 65535) {
    // An empty host leaves the choice of server to the client library.
    const std::string uri = std::string("ldap://") + host + ":" + std::to_string(port);
    rc = ldap_initialize(&raw, *host != '\0' ? uri.c_str() : nullptr);
  }
  if (rc != LDAP_SUCCESS || raw == nullptr) {
    PKI_RETRIEVAL_LOG(logger_, "LDAP: error: ldap_init failed");
    return values;
  }
  Session session(raw);
  LDAP* ld = session.get();
  const int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_ON);
  // Connecting counts against the same limit as each wait.
  if (timeout_ > 0) {
    timeval connectLimit{static_cast<time_t>(timeout_), 0};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &connectLimit);
  }

  std::vector<char*> attributeList;
  if (attributes != nullptr) {
    for (const char* const* a = attributes; *a != nullptr; ++a) attributeList.push_back(const_cast<char*>(*a));
  }
  attributeList.push_back(nullptr);

  const auto startSearch = [&](int* id) {
    return ldap_search_ext(ld, baseDn, scope, filter, attributes != nullptr ? attributeList.data() : nullptr, 0,
                           nullptr, nullptr, nullptr, 0, id);
  };
  // Waits up to the time-out for the complete answer to `id`, in short
  // slices so that a cancel ends the wait. 0: time-out or cancel; -1: error.
  const auto wait = [&](int id, Message* out) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      const auto slice = std::max(std::chrono::microseconds(0), std::min<std::chrono::microseconds>(left, kWaitSlice));
      timeval limit{static_cast<time_t>(slice.count() / 1000000), static_cast<suseconds_t>(slice.count() % 1000000)};
      LDAPMessage* message = nullptr;
      const int got = ldap_result(ld, id, LDAP_MSG_ALL, &limit, &message);
      if (got != 0) {
        out->reset(message);
        return got;
      }
      if (message != nullptr) ldap_msgfree(message);
      if (Cancelled() || left <= kWaitSlice) return 0;
    }
  };

  int searchId = -1;
  if (startSearch(&searchId) != LDAP_SUCCESS) searchId = -1;
  if (Cancelled()) return {};

  Message result;
  rc = searchId < 0 ? -1 : wait(searchId, &result);
  if (Cancelled()) return {};
  if (rc == -1 || (rc == 0 && !result)) {
    PKI_RETRIEVAL_LOG(logger_, "LDAP: No objects returned from query");
    return values;
  }

  int error = ResultCode(ld, result.get());
  if (error == LDAP_OPERATIONS_ERROR || error == LDAP_REFERRAL) {
    // The server wants a bound session: bind anonymously and ask again.
    PKI_RETRIEVAL_LOG(logger_, "LDAP: ldap query failed (%d), try again after binding", error);
    berval noPassword{0, const_cast<char*>("")};
    int bindId = -1;
    if (ldap_sasl_bind(ld, "", LDAP_SASL_SIMPLE, &noPassword, nullptr, nullptr, &bindId) != LDAP_SUCCESS) {
      PKI_RETRIEVAL_LOG(logger_, "LDAP: error: ldap_simple_bind failed");
    } else {
      if (Cancelled()) return {};
      Message bindResult;
      const int bindRc = wait(bindId, &bindResult);
      if (Cancelled()) return {};
      if (bindRc <= 0) {
        int code = LDAP_TIMEOUT;
        if (bindRc < 0) ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
        PKI_RETRIEVAL_LOG(logger_, "LDAP: error: abandon ldap_simple_bind: %s", ldap_err2string(code));
        ldap_abandon_ext(ld, bindId, nullptr, nullptr);
        error = code;
      } else {
        error = ResultCode(ld, bindResult.get());
        bindResult.reset();
        if (Cancelled()) return {};
        Message second;
        int secondId = -1;
        if (startSearch(&secondId) != LDAP_SUCCESS) secondId = -1;
        const int secondRc = secondId < 0 ? -1 : wait(secondId, &second);
        if (Cancelled()) return {};
        if (secondRc <= 0 || !second) {
          PKI_RETRIEVAL_LOG(logger_, "LDAP: No objects returned from query");
          return values;
        }
        result = std::move(second);
        error = ResultCode(ld, result.get());
      }
    }
  }

  if (error != LDAP_SUCCESS) {
    PKI_RETRIEVAL_LOG(logger_, "LDAP: ldap_result failed (%d): %s", error, ldap_err2string(error));
    return values;
  }

  for (LDAPMessage* entry = ldap_first_entry(ld, result.get()); entry != nullptr;
       entry = ldap_next_entry(ld, entry)) {
    BerElement* walk = nullptr;
    for (char* name = ldap_first_attribute(ld, entry, &walk); name != nullptr;
         name = ldap_next_attribute(ld, entry, walk)) {
      berval** found = ldap_get_values_len(ld, entry, name);
      if (found != nullptr) {
        for (berval** v = found; *v != nullptr; ++v) {
          if ((*v)->bv_val == nullptr || (*v)->bv_len == 0) break;
          NVX::Bytes converted = ConvertValue(reinterpret_cast<const unsigned char*>((*v)->bv_val), (*v)->bv_len);
          if (converted.Len() > 0) values.push_back(std::move(converted));
        }
        ldap_value_free_len(found);
      }
      ldap_memfree(name);
    }
    if (walk != nullptr) ber_free(walk, 0);
  }
  PKI_RETRIEVAL_LOG(logger_, "LDAP: Received %d objects from query", static_cast<int>(values.size()));
  return values;
}

}  // namespace pki
