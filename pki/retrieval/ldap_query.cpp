#include "pki/retrieval/ldap_query.h"

#include <ldap.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "pki/crypto/facade.h"
#include "pki/crypto/owned.h"
#include "pki/retrieval/log.h"
#include "pki/platform/late_libraries.h"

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

// A reader over a message's own buffer: freeing it leaves the buffer alone.
struct BerDeleter {
  void operator()(BerElement* ber) const { ber_free(ber, 0); }
};
using BerReader = std::unique_ptr<BerElement, BerDeleter>;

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

// --- the size bound ------------------------------------------------------------

// What one search may still receive. Shared by every connection of the
// search (a chased referral opens another); used on the search's thread only.
struct ResponseBudget {
  uint64_t limit;
  uint64_t received = 0;  // bytes off the wire
  uint64_t held = 0;      // attribute values, with kValueCost each
  bool exceeded = false;

  bool Receive(uint64_t bytes) {
    received += bytes;
    if (received > limit) exceeded = true;
    return !exceeded;
  }
  bool Hold(uint64_t valueLength) {
    held += valueLength + LdapQuery::kValueCost;
    if (held > limit) exceeded = true;
    return !exceeded;
  }
};

// Follows the BER framing of the messages on one connection, so that a
// message whose header announces more than the bound is refused before the
// client library sets aside room for it.
class FrameReader {
 public:
  explicit FrameReader(ResponseBudget* budget) : budget_(budget) {}

  ResponseBudget& budget() { return *budget_; }

  // False once the bytes so far announce a message longer than the bound.
  bool Feed(const unsigned char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      const unsigned char b = data[i];
      switch (state_) {
        case State::kTag:
          state_ = (b & 0x1F) == 0x1F ? State::kTagMore : State::kLength;
          break;
        case State::kTagMore:
          if ((b & 0x80) == 0) state_ = State::kLength;
          break;
        case State::kLength:
          if (b < 0x80) {
            if (!StartContent(b)) return false;
          } else if (b == 0x80) {
            // Indefinite length, which LDAP does not allow: the client
            // library refuses the message; the byte count still applies.
            state_ = State::kLost;
          } else {
            pending_ = b & 0x7F;
            length_ = 0;
            state_ = State::kLengthMore;
          }
          break;
        case State::kLengthMore:
          length_ = length_ > (UINT64_MAX >> 8) ? UINT64_MAX : (length_ << 8) | b;
          if (--pending_ == 0 && !StartContent(length_)) return false;
          break;
        case State::kContent: {
          const uint64_t take = std::min<uint64_t>(pending_, size - i);
          pending_ -= take;
          i += take - 1;
          if (pending_ == 0) state_ = State::kTag;
          break;
        }
        case State::kLost:
          return true;
      }
    }
    return true;
  }

 private:
  enum class State { kTag, kTagMore, kLength, kLengthMore, kContent, kLost };

  bool StartContent(uint64_t length) {
    if (length > budget_->limit) {
      budget_->exceeded = true;
      return false;
    }
    pending_ = length;
    state_ = length == 0 ? State::kTag : State::kContent;
    return true;
  }

  ResponseBudget* budget_;
  State state_ = State::kTag;
  uint64_t pending_ = 0;  // length octets, then content bytes, still to come
  uint64_t length_ = 0;
};

// A socket-buffer layer above the transport of each connection: counts what
// arrives and fails the read that passes the bound, which ends the
// connection and with it the search.
ber_slen_t BudgetRead(Sockbuf_IO_Desc* sbiod, void* buf, ber_len_t len) {
  const ber_slen_t n = LBER_SBIOD_READ_NEXT(sbiod, buf, len);
  if (n <= 0) return n;
  auto* frames = static_cast<FrameReader*>(sbiod->sbiod_pvt);
  if (!frames->Feed(static_cast<const unsigned char*>(buf), static_cast<size_t>(n)) ||
      !frames->budget().Receive(static_cast<uint64_t>(n))) {
    errno = EMSGSIZE;
    return -1;
  }
  return n;
}

ber_slen_t BudgetWrite(Sockbuf_IO_Desc* sbiod, void* buf, ber_len_t len) {
  return LBER_SBIOD_WRITE_NEXT(sbiod, buf, len);
}

int BudgetCtrl(Sockbuf_IO_Desc* sbiod, int opt, void* arg) { return LBER_SBIOD_CTRL_NEXT(sbiod, opt, arg); }

int BudgetSetup(Sockbuf_IO_Desc* sbiod, void* arg) {
  sbiod->sbiod_pvt = arg;
  return 0;
}

Sockbuf_IO kBudgetIo = {BudgetSetup, nullptr, BudgetCtrl, BudgetRead, BudgetWrite, nullptr};

// The bound of one search: its budget and one frame reader per connection.
// Outlives the session, whose connections point into it.
struct SearchBound {
  explicit SearchBound(uint64_t limit) : budget{limit} {}
  ResponseBudget budget;
  std::deque<FrameReader> frames;  // stable addresses for the layers
  ldap_conncb callbacks{};
};

// Called by the client library for every connection it opens.
int OnConnect(LDAP*, Sockbuf* sb, LDAPURLDesc*, sockaddr*, ldap_conncb* ctx) {
  auto* bound = static_cast<SearchBound*>(ctx->lc_arg);
  FrameReader& frames = bound->frames.emplace_back(&bound->budget);
  return ber_sockbuf_add_io(sb, &kBudgetIo, LBER_SBIOD_LEVEL_APPLICATION, &frames) == 0 ? 0 : LDAP_LOCAL_ERROR;
}

void OnDisconnect(LDAP*, Sockbuf*, ldap_conncb*) {}

ber_len_t Remaining(BerElement* ber) {
  ber_len_t left = 0;
  ber_get_option(ber, LBER_OPT_REMAINING_BYTES, &left);
  return left;
}

// What a visitor of WalkValues wants next.
enum class Walk { kNextValue, kNextAttribute, kStop };

// Walks the values of `entry` in place, without copying them: `visit` gets
// each value of each attribute in message order. True when the whole entry
// was walked; false when it does not decode or `visit` said kStop.
//
//   SearchResultEntry ::= [APPLICATION 4] SEQUENCE {
//       objectName LDAPDN,
//       attributes SEQUENCE OF SEQUENCE { type AttributeDescription, vals SET OF AttributeValue } }
template <typename Visit>
bool WalkValues(LDAP* ld, LDAPMessage* entry, Visit&& visit) {
  BerElement* raw = nullptr;
  berval dn{};
  // Leaves the reader at the attribute list, limited to its length.
  if (ldap_get_dn_ber(ld, entry, &raw, &dn) != LDAP_SUCCESS || raw == nullptr) return false;
  const BerReader ber(raw);
  while (Remaining(ber.get()) > 0) {
    ber_len_t attributeLength = 0;
    if (ber_skip_tag(ber.get(), &attributeLength) == LBER_DEFAULT) return false;
    const ber_len_t left = Remaining(ber.get());
    if (attributeLength > left) return false;
    const ber_len_t afterAttribute = left - attributeLength;
    berval type{};
    if (ber_get_stringbv(ber.get(), &type, 0) == LBER_DEFAULT) return false;
    ber_len_t length = 0;
    char* last = nullptr;
    for (ber_tag_t tag = ber_first_element(ber.get(), &length, &last); tag != LBER_DEFAULT;
         tag = ber_next_element(ber.get(), &length, last)) {
      berval value{};
      if (ber_get_stringbv(ber.get(), &value, 0) == LBER_DEFAULT) return false;
      const Walk next = visit(value);
      if (next == Walk::kStop) return false;
      if (next == Walk::kNextAttribute) break;
    }
    // Values not visited, and anything else inside the attribute, are
    // stepped over.
    while (Remaining(ber.get()) > afterAttribute) {
      berval skipped{};
      if (ber_skip_element(ber.get(), &skipped) == LBER_DEFAULT) return false;
    }
    if (Remaining(ber.get()) != afterAttribute) return false;
  }
  return true;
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

  // Declared before the session, whose connections read through it.
  SearchBound bound(maxResponseSize_);
  LDAP* raw = nullptr;
  int rc = LDAP_PARAM_ERROR;
  // libldap is loaded by the first search of the process.
  if (PlainHost(host) && port <= 65535 && LoadLateLibrary(LateLibrary::kLdap, logger_)) {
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
  // A switch is on for any non-null value (LDAP_OPT_ON names a variable of
  // liblber, which is loaded late and so cannot be linked against).
  static const int kOn = 1;
  ldap_set_option(ld, LDAP_OPT_REFERRALS, &kOn);
  // Connecting counts against the same limit as each wait.
  if (timeout_ > 0) {
    timeval connectLimit{static_cast<time_t>(timeout_), 0};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &connectLimit);
  }
  // Every connection, also one opened to chase a referral, reads through
  // the search's bound; without it no connection is opened.
  bound.callbacks = ldap_conncb{&OnConnect, &OnDisconnect, &bound};
  if (ldap_set_option(ld, LDAP_OPT_CONNECT_CB, &bound.callbacks) != LDAP_OPT_SUCCESS) {
    PKI_RETRIEVAL_LOG(logger_, "LDAP: error: ldap_init failed");
    return values;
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
  // The values of one search result entry, converted, into `found`; false
  // once the bound is passed.
  const auto collect = [&](LDAPMessage* entry, std::vector<NVX::Bytes>* found) {
    WalkValues(ld, entry, [&](const berval& value) {
      if (!bound.budget.Hold(value.bv_len)) return Walk::kStop;
      if (value.bv_val == nullptr || value.bv_len == 0) return Walk::kNextAttribute;
      NVX::Bytes converted = ConvertValue(reinterpret_cast<const unsigned char*>(value.bv_val), value.bv_len);
      if (converted.Len() > 0) found->push_back(std::move(converted));
      return Walk::kNextValue;
    });
    return !bound.budget.exceeded;
  };
  // Waits up to the time-out for the answer to `id`, in short slices so
  // that a cancel ends the wait. Entries are taken one by one as they
  // arrive, their values collected into `found` and the entries freed; the
  // final result message goes to `out`. 0: time-out or cancel; -1: error or
  // the bound passed; else the type of the final message.
  const auto wait = [&](int id, Message* out, std::vector<NVX::Bytes>* found) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      const auto slice = std::max(std::chrono::microseconds(0), std::min<std::chrono::microseconds>(left, kWaitSlice));
      timeval limit{static_cast<time_t>(slice.count() / 1000000), static_cast<suseconds_t>(slice.count() % 1000000)};
      LDAPMessage* message = nullptr;
      const int got = ldap_result(ld, id, LDAP_MSG_ONE, &limit, &message);
      Message owned(message);
      if (got == -1 || bound.budget.exceeded) return -1;
      // Entries are collected; a reference is chased by the client library,
      // or not at all; any other message is the final one.
      if (got == LDAP_RES_SEARCH_ENTRY) {
        if (found == nullptr || !collect(owned.get(), found)) return -1;
      } else if (got != 0 && got != LDAP_RES_SEARCH_REFERENCE) {
        *out = std::move(owned);
        return got;
      }
      // A server that keeps sending entries or references, each within a
      // slice, must not hold the search past its time-out or a cancel.
      if (Cancelled() || left <= kWaitSlice || std::chrono::steady_clock::now() >= deadline) return 0;
    }
  };
  const auto tooLarge = [&]() {
    if (!bound.budget.exceeded) return false;
    PKI_RETRIEVAL_LOG(logger_, "LDAP: ERROR: Response larger than %lu bytes, download stopped.",
                      static_cast<unsigned long>(bound.budget.limit));
    return true;
  };

  // Why a search brought no answer, in libldap's words: a server that
  // cannot be reached or a connection that broke (`started`: what starting
  // the search returned), or no answer within the time limit.
  const auto logNoAnswer = [&](int started, int waited) {
    if (started == LDAP_SUCCESS && waited == 0) {
      PKI_RETRIEVAL_LOG(logger_, "LDAP: error: no answer from the server within %u s", timeout_);
      return;
    }
    int code = started;
    if (code == LDAP_SUCCESS) ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
    if (code != LDAP_SUCCESS) {
      PKI_RETRIEVAL_LOG(logger_, "LDAP: error: the search failed (%d): %s", code, ldap_err2string(code));
    }
  };

  int searchId = -1;
  const int started = startSearch(&searchId);
  if (started != LDAP_SUCCESS) searchId = -1;
  if (Cancelled()) return {};

  Message result;
  rc = searchId < 0 ? -1 : wait(searchId, &result, &values);
  if (Cancelled()) return {};
  if (tooLarge()) return {};
  if (rc == -1 || (rc == 0 && !result)) {
    logNoAnswer(started, rc);
    PKI_RETRIEVAL_LOG(logger_, "LDAP: No objects returned from query");
    return {};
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
      const int bindRc = wait(bindId, &bindResult, nullptr);
      if (Cancelled()) return {};
      if (tooLarge()) return {};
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
        // The answer of the first search is replaced, entries included.
        values.clear();
        Message second;
        int secondId = -1;
        const int secondStarted = startSearch(&secondId);
        if (secondStarted != LDAP_SUCCESS) secondId = -1;
        const int secondRc = secondId < 0 ? -1 : wait(secondId, &second, &values);
        if (Cancelled()) return {};
        if (tooLarge()) return {};
        if (secondRc <= 0 || !second) {
          logNoAnswer(secondStarted, secondRc);
          PKI_RETRIEVAL_LOG(logger_, "LDAP: No objects returned from query");
          return {};
        }
        result = std::move(second);
        error = ResultCode(ld, result.get());
      }
    }
  }

  if (error != LDAP_SUCCESS) {
    PKI_RETRIEVAL_LOG(logger_, "LDAP: ldap_result failed (%d): %s", error, ldap_err2string(error));
    return {};
  }
  PKI_RETRIEVAL_LOG(logger_, "LDAP: Received %d objects from query", static_cast<int>(values.size()));
  return values;
}

}  // namespace pki
