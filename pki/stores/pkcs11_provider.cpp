// The token provider: session, certificate lists, login, slot events.
#include "pki/stores/pkcs11_provider.h"

#include <algorithm>
#include <cstring>

#include "pki/crypto/facade.h"

namespace pki::stores {

namespace {

// The two one-line subject renderings findTrustAnchor/findIntermediate
// compare with.
constexpr uint32_t kSubjectFormat1 = 1180447;
constexpr uint32_t kSubjectFormat2 = 17892118;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Reads one attribute (length first, then the value); false when the token
// has none.
bool ReadAttribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                   CK_ATTRIBUTE_TYPE type, std::vector<unsigned char>* out) {
  CK_ATTRIBUTE attribute{type, nullptr, 0};
  if (f->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK ||
      attribute.ulValueLen == static_cast<CK_ULONG>(-1)) {
    return false;
  }
  // The buffer is sized to the reported length before the second call fills it; a zero length
  // gives an empty vector that still counts as read.
  out->assign(attribute.ulValueLen, 0);
  attribute.pValue = out->data();
  return f->C_GetAttributeValue(session, object, &attribute, 1) == CKR_OK;
}

// Where the token's certificate belongs: identities are end-entity
// certificates fit for client authentication with a digital signature.
enum class Placement { kDropped, kIdentity, kAnchor, kIntermediate };

// The trust flag decides only between anchor and intermediate; end-entity certificates are judged
// by their key usages alone.
Placement Place(const NVX::Cert& cert, CK_ULONG trusted) {
  if (cert.GetX509() == nullptr) return Placement::kDropped;
  // An authority is a certificate whose basic constraints say so, or a
  // version 1 self-signed root. A subject that merely equals the issuer
  // makes no authority: a trusted self-issued end-entity certificate would
  // otherwise anchor itself.
  const uint32_t flags = Crypto()->X509_get_extension_flags(cert.GetX509());
  // Example: a version 1 self-signed root has both EXFLAG_V1 and EXFLAG_SS, so the masked value
  // equals the mask; with only EXFLAG_SS set it does not, and without EXFLAG_CA the certificate is
  // no authority.
  const bool authority = (flags & EXFLAG_CA) != 0 || (flags & (EXFLAG_V1 | EXFLAG_SS)) == (EXFLAG_V1 | EXFLAG_SS);
  // Only CK_TRUE (1) in CKA_TRUSTED makes an anchor; an absent attribute stays 0 and gives an
  // intermediate.
  if (authority) return trusted == 1 ? Placement::kAnchor : Placement::kIntermediate;
  const uint32_t eku = cert.GetExtKeyUsage();
  const uint32_t ku = cert.GetKeyUsage();
  // An all-ones usage value counts as permitting every use here, so it passes both the
  // client-authentication and the signature test.
  const bool clientAuth = eku == 0xFFFFFFFFu || (eku & XKU_SSL_CLIENT) != 0;
  const bool signs = ku == 0xFFFFFFFFu || (ku & KU_DIGITAL_SIGNATURE) != 0;
  return clientAuth && signs ? Placement::kIdentity : Placement::kDropped;
}

}  // namespace

NVX::Cert CPKCS11Provider::CPKCS11CertRef::getCert() const {
  // The ref holds the TokenObject by shared_ptr, so these bytes stay alive even after CloseSession
  // or BuildLists clears the provider's lists.
  return NVX::Cert(object_->value.data(), static_cast<uint32_t>(object_->value.size()));
}

NVX::Cert CPKCS11Provider::CPKCS11IdentityRef::getCert() const {
  return NVX::Cert(object_->value.data(), static_cast<uint32_t>(object_->value.size()));
}

std::shared_ptr<CPKCS11Provider> CPKCS11Provider::Create(std::shared_ptr<CPKCS11Reader> reader, uint32_t slotId,
                                                         uint32_t entryValue, const Pkcs11Settings& settings,
                                                         const Logger* logger) {
  // Key is constructible only inside the class, so outside code cannot call the public constructor
  // directly and must come through here.
  auto provider = std::make_shared<CPKCS11Provider>(Key(), std::move(reader), slotId, entryValue, settings, logger);
  CPKCS11Reader* owner = provider->reader_.get();
  // Without a function list there is nothing to register with, and the provider is returned
  // without slot events.
  if (owner == nullptr || owner->Functions() == nullptr) return provider;  // no events
  if (logger != nullptr) {
    logger->Log("PKCS11: Added provider (%lu) notification for slot event for reader (%s).",
                static_cast<unsigned long>(slotId), owner->Path().c_str());
  }
  owner->Register(provider, provider.get());
  if (logger != nullptr) {
    logger->Log("PKCS11: Slot (%lu) event callback initialized (%p).", static_cast<unsigned long>(slotId),
                reinterpret_cast<void*>(settings.callback));
  }
  return provider;
}

CPKCS11Provider::CPKCS11Provider(Key, std::shared_ptr<CPKCS11Reader> reader, uint32_t slotId, uint32_t entryValue,
                                 const Pkcs11Settings& settings, const Logger* logger)
    : logger_(logger),
      functions_(reader != nullptr ? reader->Functions() : nullptr),
      slotId_(slotId),
      entryValue_(entryValue),
      reader_(std::move(reader)),
      settings_(settings) {}

// The session is logged out and closed under the lock, and the lock is released before the
// provider is deregistered from its reader.
CPKCS11Provider::~CPKCS11Provider() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    CloseSession();
  }
  // A raw pointer is used because weak_from_this is already expired inside the destructor.
  if (reader_ != nullptr) reader_->Deregister(this);
}

bool CPKCS11Provider::matchesReaderSlot(const char* readerName, uint32_t slotId) const {
  return reader_ != nullptr && slotId == slotId_ && reader_->MatchesName(readerName);
}

bool CPKCS11Provider::isReaderLoaded() const {
  return reader_ != nullptr && reader_->IsLoaded() && functions_ != nullptr;
}

// Atomic, so it is read without taking mutex_.
bool CPKCS11Provider::isTokenPresent() const { return tokenPresent_.load(); }

uint32_t CPKCS11Provider::getReaderInfo(void* info) {
  if (reader_ == nullptr || info == nullptr) return CKR_FUNCTION_FAILED;
  return static_cast<uint32_t>(reader_->GetInfo(static_cast<CK_INFO*>(info)));
}

std::vector<CK_MECHANISM_TYPE> CPKCS11Provider::MechanismOrder() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<CK_MECHANISM_TYPE> order;
  for (const Mechanism& m : mechanisms_) order.push_back(m.type);
  return order;
}

bool CPKCS11Provider::TokenInfo(CK_TOKEN_INFO* info) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!sessionOpen_ || info == nullptr) return false;
  *info = tokenInfo_;
  return true;
}

bool CPKCS11Provider::HasSession() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return sessionOpen_;
}

std::string CPKCS11Provider::Unavailable() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const std::string module = reader_ != nullptr ? reader_->Path() : std::string();
  const std::string slot = std::to_string(slotId_);
  // Checks run in order and the first that holds wins: module not loaded, then open session
  // (nothing to report), then slot missing, then token absent.
  if (!isReaderLoaded()) return "module '" + module + "' is not loaded";
  if (sessionOpen_) return {};
  CK_ULONG count = 0;
  if (functions_->C_GetSlotList(CK_FALSE, nullptr, &count) == CKR_OK) {
    std::vector<CK_SLOT_ID> slots(count);
    // With zero slots the second call is skipped and the empty list fails the search; if either
    // listing call fails, the slot check is skipped and only the token check remains.
    if (count == 0 || functions_->C_GetSlotList(CK_FALSE, slots.data(), &count) == CKR_OK) {
      slots.resize(count);
      // Example: the module lists slots {0, 1} and slotId_ is 3, so find reaches end() and the
      // missing-slot text is returned.
      if (std::find(slots.begin(), slots.end(), static_cast<CK_SLOT_ID>(slotId_)) == slots.end()) {
        return "module '" + module + "' has no slot " + slot;
      }
    }
  }
  CK_SLOT_INFO info{};
  if (functions_->C_GetSlotInfo(slotId_, &info) == CKR_OK && (info.flags & CKF_TOKEN_PRESENT) == 0) {
    return "no token in slot " + slot + " of module '" + module + "'";
  }
  return {};
}

void CPKCS11Provider::ReadSlotInfo() {
  CK_SLOT_INFO info{};
  if (functions_ != nullptr && functions_->C_GetSlotInfo(slotId_, &info) == CKR_OK) {
    slotInfo_ = info;
  } else {
    // On failure the info is zeroed, so the flags have no CKF_TOKEN_PRESENT and the token reads as
    // absent.
    slotInfo_ = CK_SLOT_INFO{};
  }
  tokenPresent_ = (slotInfo_.flags & CKF_TOKEN_PRESENT) != 0;
}

CK_RV CPKCS11Provider::OpenSession() {
  if (!isReaderLoaded()) return CKR_GENERAL_ERROR;
  CK_ULONG count = 0;
  // A failing slot listing is reported as CKR_DEVICE_ERROR before any session is attempted.
  if (functions_->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK) return CKR_DEVICE_ERROR;
  std::vector<CK_SLOT_ID> slots(count);
  if (count != 0 && functions_->C_GetSlotList(CK_FALSE, slots.data(), &count) != CKR_OK) return CKR_DEVICE_ERROR;

  CK_SESSION_HANDLE session = 0;
  // CKF_SERIAL_SESSION is the flag every PKCS#11 session must carry; no read-write flag is asked
  // for.
  const CK_RV rv = functions_->C_OpenSession(slotId_, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
  if (rv != CKR_OK) {
    // The slot is reread on failure so that isTokenPresent reflects, for example, an empty slot.
    ReadSlotInfo();
    return rv;
  }
  session_ = session;
  sessionOpen_ = true;
  // A fresh session starts logged out even if another session of the application is logged in;
  // Login maps that case to success.
  loggedIn_ = false;
  // Zeroed info has no CKF_LOGIN_REQUIRED, so Login would then treat the token as needing no PIN.
  if (functions_->C_GetTokenInfo(slotId_, &tokenInfo_) != CKR_OK) tokenInfo_ = CK_TOKEN_INFO{};
  ReadSlotInfo();

  mechanisms_.clear();
  CK_ULONG mechanismCount = 0;
  // A module that reports no mechanisms, or fails to list them, leaves mechanisms_ empty, yet the
  // session still counts as open.
  if (functions_->C_GetMechanismList(slotId_, nullptr, &mechanismCount) == CKR_OK && mechanismCount != 0) {
    std::vector<CK_MECHANISM_TYPE> types(mechanismCount);
    if (functions_->C_GetMechanismList(slotId_, types.data(), &mechanismCount) == CKR_OK) {
      types.resize(mechanismCount);
      for (CK_MECHANISM_TYPE type : types) {
        Mechanism m{type, {}};
        // A type whose info cannot be read is kept, with zeroed info, in the token's own order.
        if (functions_->C_GetMechanismInfo(slotId_, type, &m.info) != CKR_OK) m.info = CK_MECHANISM_INFO{};
        mechanisms_.push_back(m);
      }
    }
  }
  return CKR_OK;
}

void CPKCS11Provider::CloseSession() {
  // Everything read from the token is dropped before the session goes; with no session open, the
  // call only resets these fields.
  identities_.clear();
  anchors_.clear();
  intermediates_.clear();
  tokenInfo_ = CK_TOKEN_INFO{};
  slotInfo_ = CK_SLOT_INFO{};
  tokenPresent_ = false;
  mechanisms_.clear();
  // Key handles found in this session are dropped with it, since the next session searches again.
  keyCache_.clear();
  if (sessionOpen_ && functions_ != nullptr) {
    // Logout comes before closing, and only when this provider logged in.
    if (loggedIn_) functions_->C_Logout(session_);
    functions_->C_CloseSession(session_);
  }
  loggedIn_ = false;
  sessionOpen_ = false;
  session_ = 0;
}

void CPKCS11Provider::ForgetRemovedToken() {
  // Without a session there is nothing to drop; otherwise the slot is asked afresh and a missing
  // token closes the session.
  if (!sessionOpen_) return;
  ReadSlotInfo();
  if (!tokenPresent_) CloseSession();
}

CK_RV CPKCS11Provider::BuildLists() {
  // The lists are cleared first, so any early failure leaves all three empty rather than stale.
  identities_.clear();
  anchors_.clear();
  intermediates_.clear();
  if (!isReaderLoaded()) return CKR_GENERAL_ERROR;
  if (!sessionOpen_) {
    const CK_RV rv = OpenSession();
    if (rv != CKR_OK) return rv;
  }
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE certType = CKC_X_509;
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &certClass, sizeof(certClass)},
                           {CKA_CERTIFICATE_TYPE, &certType, sizeof(certType)}};
  CK_RV rv = functions_->C_FindObjectsInit(session_, search, 2);
  if (rv != CKR_OK) return rv;
  for (;;) {
    CK_OBJECT_HANDLE handle = 0;
    CK_ULONG found = 0;
    // Objects come one per call; an error ends the walk like the end of the results, and the lists
    // built so far are kept.
    if (functions_->C_FindObjects(session_, &handle, 1, &found) != CKR_OK || found == 0) break;
    auto object = std::make_shared<TokenObject>();
    object->handle = handle;
    // A missing CKA_ID leaves the id empty; the certificate is still listed.
    ReadAttribute(functions_, session_, handle, CKA_ID, &object->id);
    // A certificate with no readable value, or an empty one, is skipped entirely.
    if (!ReadAttribute(functions_, session_, handle, CKA_VALUE, &object->value) || object->value.empty()) continue;
    CK_BBOOL trusted = CK_FALSE;
    CK_ATTRIBUTE trust{CKA_TRUSTED, &trusted, sizeof(trusted)};
    // trusted keeps CK_FALSE when the token has no CKA_TRUSTED attribute.
    if (functions_->C_GetAttributeValue(session_, handle, &trust, 1) == CKR_OK) object->trusted = trusted;
    object->cert = NVX::Cert(object->value.data(), static_cast<uint32_t>(object->value.size()));
    switch (Place(object->cert, object->trusted)) {
      case Placement::kIdentity: identities_.push_back(std::move(object)); break;
      case Placement::kAnchor: anchors_.push_back(std::move(object)); break;
      case Placement::kIntermediate: intermediates_.push_back(std::move(object)); break;
      case Placement::kDropped: break;
    }
  }
  // Every successful C_FindObjectsInit is paired with this call, even when the walk ended on an
  // error.
  functions_->C_FindObjectsFinal(session_);
  return CKR_OK;
}

TokenObjects CPKCS11Provider::ListOf(List which) {
  switch (which) {
    // Returns a copy of the pointer vector, so the caller's view survives the lists being cleared
    // or rebuilt.
    case List::kIdentities: return identities_;
    case List::kAnchors: return anchors_;
    default: return intermediates_;
  }
}

CertRef* CPKCS11Provider::NextCert(List which, CertRef* prev) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto* previous = dynamic_cast<const CPKCS11CertRef*>(prev);
  // Only the start of a walk checks for removal and rebuilds empty lists; continuing calls read
  // what is there.
  if (prev == nullptr) ForgetRemovedToken();
  if (prev == nullptr && ListOf(which).empty()) BuildLists();
  // Position comes from the index alone, so a walk resumed after the lists were rebuilt continues
  // by position in the new list.
  const TokenObjects list = ListOf(which);
  const size_t index = previous != nullptr ? previous->Index() + 1 : 0;
  // A ref from another provider type ends the walk.
  if (prev != nullptr && previous == nullptr) return nullptr;
  // Example: with three certificates, a previous index of 2 gives index 3, which ends the walk.
  if (index >= list.size()) return nullptr;
  // The caller owns the returned ref and must delete it.
  return std::make_unique<CPKCS11CertRef>(list[index], index).release();
}

CertRef* CPKCS11Provider::FindCert(List which, const char* subject, CertRef* prev) {
  if (subject == nullptr) return nullptr;
  // The caller's prev is only read, never deleted; each non-matching ref made here is freed by the
  // unique_ptr.
  std::unique_ptr<CertRef> current(NextCert(which, prev));
  while (current) {
    const NVX::Cert cert = current->getCert();
    // A certificate matches when either rendering of its subject equals the given text.
    if (cert.GetSubject(kSubjectFormat1) == subject || cert.GetSubject(kSubjectFormat2) == subject) {
      return current.release();
    }
    // reset evaluates NextCert with the current ref before deleting it, so the index is read while
    // the object is still alive.
    current.reset(NextCert(which, current.get()));
  }
  return nullptr;
}

IdentityRef* CPKCS11Provider::nextIdentity(IdentityRef* prev) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto* previous = dynamic_cast<const CPKCS11IdentityRef*>(prev);
  // Unlike NextCert, a foreign ref is rejected before the token is checked for removal.
  if (prev != nullptr && previous == nullptr) return nullptr;
  if (prev == nullptr) ForgetRemovedToken();
  if (prev == nullptr && identities_.empty()) BuildLists();
  const size_t index = previous != nullptr ? previous->Index() + 1 : 0;
  if (index >= identities_.size()) return nullptr;
  // The ref holds the provider weakly, so outstanding identities do not keep a provider alive once
  // its owners release it.
  return std::make_unique<CPKCS11IdentityRef>(weak_from_this(), identities_[index], index, slotId_, logger_)
      .release();
}

CertRef* CPKCS11Provider::nextTrustAnchor(CertRef* prev) { return NextCert(List::kAnchors, prev); }
CertRef* CPKCS11Provider::nextIntermediate(CertRef* prev) { return NextCert(List::kIntermediates, prev); }
CertRef* CPKCS11Provider::findTrustAnchor(const char* subject, CertRef* prev) {
  return FindCert(List::kAnchors, subject, prev);
}
CertRef* CPKCS11Provider::findIntermediate(const char* subject, CertRef* prev) {
  return FindCert(List::kIntermediates, subject, prev);
}

uint32_t CPKCS11Provider::SecondsSinceLoginStart() const {
  // Integer division truncates: 2500 ms gives 2 seconds.
  return static_cast<uint32_t>((NowMs() - loginStartMs_.load()) / 1000);
}

CK_RV CPKCS11Provider::BlockingLogin(IPKIPasswordCallback* callback) {
  // Passing this hands the callback the IPKIDlgCancel side, through which CancelDialog can be
  // reached while C_Login blocks.
  callback->LoginStarted(this);
  // A null PIN of length 0 lets the token take the PIN on its own path.
  CK_RV rv = functions_->C_Login(session_, CKU_USER, nullptr, 0);
  callback->LoginEnded();
  // A cancel seen after C_Login returns overrides whatever the token answered.
  if (loginCancelled_) {
    if (logger_ != nullptr) logger_->Log("PKCS11:   Time elapsed to cancel login %u seconds.", SecondsSinceLoginStart());
    rv = CKR_CANCEL;
  }
  return rv;
}

CK_RV CPKCS11Provider::Login(IPKIPasswordCallback* callback) {
  if (logger_ != nullptr) logger_->Log("PKCS11: Login to the token (Smart Card)...");
  // A provider already logged in on this session does not log in again.
  if (loggedIn_) {
    if (logger_ != nullptr) logger_->Log("PKCS11:   Already logged-in.");
    return CKR_OK;
  }
  // Tokens that do not require login pass straight through, including when the token info read
  // failed and is zeroed.
  if ((tokenInfo_.flags & CKF_LOGIN_REQUIRED) == 0) {
    if (logger_ != nullptr) logger_->Log("PKCS11:   Logged-in not required by token (Smart Card).");
    return CKR_OK;
  }
  // The thread id is cleared so CancelDialog does nothing unless a blocking login below sets it.
  loginThread_ = std::thread::id();
  loginCancelled_ = false;
  loginStartMs_ = NowMs();
  CK_RV rv = CKR_OK;
  // With no callback the login cannot be cancelled, since loginThread_ stays empty.
  if (callback == nullptr) {
    if (logger_ != nullptr) logger_->Log("PKCS11:   Timeout/pin/password callback not available for UI. Call Login.");
    rv = functions_->C_Login(session_, CKU_USER, nullptr, 0);
  } else if ((tokenInfo_.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0) {
    loginStartMs_ = NowMs();
    loginThread_ = std::this_thread::get_id();
    if (logger_ != nullptr) logger_->Log("PKCS11:   Pin/password required. Set up timeout callback. Call login.");
    rv = BlockingLogin(callback);
  } else {
    if (logger_ != nullptr) logger_->Log("PKCS11:   Request pin/password via callback to client.");
    char pin[kPinBufferSize] = {};
    uint32_t size = sizeof(pin);
    const std::string manufacturer = reader_->Manufacturer();
    // A nonzero return means the client supplied a PIN in the buffer.
    if (callback->GetPassword(kPasswordKindPin, manufacturer.c_str(), pin, &size) != 0) {
      // Trust neither the reported length nor a terminating zero.
      const size_t length = strnlen(pin, std::min<size_t>(size, sizeof(pin)));
      if (length == 0) {
        // An empty PIN cancels without asking the token.
        rv = CKR_CANCEL;
      } else {
        if (logger_ != nullptr) logger_->Log("PKCS11:   Call Login using returned pin/password.");
        rv = functions_->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin), length);
      }
    } else {
      // The failed prompt falls back to the token's own PIN entry, with the timer restarted so
      // that timing starts here.
      loginStartMs_ = NowMs();
      loginThread_ = std::this_thread::get_id();
      if (logger_ != nullptr) {
        logger_->Log("PKCS11:   Error occured during client pin prompt. Allow token to prompt if necessary.");
      }
      rv = BlockingLogin(callback);
    }
    // The PIN buffer is wiped on every path through this branch, including the empty and fallback
    // ones.
    Crypto()->OPENSSL_cleanse(pin, sizeof(pin));
  }
  // Another session of this application logged the user in already.
  if (rv == CKR_USER_ALREADY_LOGGED_IN) rv = CKR_OK;
  // Cleared so that a late CancelDialog after the login finished has no effect.
  loginThread_ = std::thread::id();
  loginCancelled_ = false;
  // The duration is taken before the start time is reset.
  const uint32_t seconds = SecondsSinceLoginStart();
  loginStartMs_ = 0;
  loggedIn_ = rv == CKR_OK;
  if (logger_ != nullptr) {
    logger_->Log("PKCS11: Login to the token (Smart Card) completed in %u seconds.", seconds);
    if (rv != CKR_OK) {
      logger_->Log("PKCS11: Login to the token (Smart Card) failed. Returned error 0x%08lx.", rv);
    } else {
      logger_->Log("PKCS11: Login to the token (Smart Card) successful.");
    }
  }
  return rv;
}

void CPKCS11Provider::CancelDialog() {
  // Only a blocking login records its thread, so cancelling at any other time is ignored.
  if (loginThread_.load() == std::thread::id()) return;
  // The flag is checked by BlockingLogin once C_Login returns.
  loginCancelled_ = true;
  if (logger_ != nullptr) {
    logger_->Log("PKCS11:   Connection timed-out after %u seconds in token (Smart Card) login.",
                 SecondsSinceLoginStart());
  }
  // The timer restarts, so the later cancel log measures the time from this cancel.
  loginStartMs_ = NowMs();
  if (logger_ != nullptr) logger_->Log("PKCS11:   Enumerating any pin/password prompt dialogs.");
  // Tokens on this platform show no dialog windows of their own: there is
  // nothing to dismiss, and the cancelled flag ends the login's wait.
}

void CPKCS11Provider::onSlotEvent(uint32_t slotId) {
  // Events for other slots, or on a provider without a function list, are ignored.
  if (functions_ == nullptr || slotId != slotId_) return;
  // unique_lock, so the lock can be dropped around the client callback and the delay.
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  ReadSlotInfo();
  if (tokenPresent_) {
    if (logger_ != nullptr) logger_->Log("PKCS11: Slot event token (card) present.");
    if (!sessionOpen_) {
      if (logger_ != nullptr) logger_->Log("PKCS11: Re-open provider session.");
      // Only the session reopens here; certificate lists are rebuilt at the start of the next
      // walk.
      OpenSession();
    }
    // The client callback runs without the lock, so other threads can use the provider meanwhile.
    lock.unlock();
    if (settings_.connectOnInsert != 0 && settings_.callback != nullptr) {
      settings_.callback(slotId, 2, settings_.context);
    }
    return;
  }
  if (logger_ != nullptr) {
    logger_->Log("PKCS11: Slot event token (card) removed.");
    logger_->Log("PKCS11: Close provider session.");
  }
  // The session and all lists go while the lock is held, so no host thread sees them half cleared.
  CloseSession();
  lock.unlock();

  // The wait is spent unlocked; example: a delay of 5 sleeps five seconds, then the slot is asked
  // again.
  if (settings_.disconnectDelay != 0) {
    if (logger_ != nullptr) logger_->Log("PKCS11: Wait %u seconds before disconnecting.", settings_.disconnectDelay);
    std::this_thread::sleep_for(std::chrono::seconds(settings_.disconnectDelay));
    lock.lock();
    ReadSlotInfo();
    if (tokenPresent_) {
      if (logger_ != nullptr) logger_->Log("PKCS11: Token (card) replaced, re-open provider session.");
      if (!sessionOpen_) OpenSession();
      // A card back in the slot skips the removal notice; the unique_lock releases the lock on
      // return.
      return;
    }
    lock.unlock();
  }
  // The removal notice goes out only when configured and when a callback exists.
  if (settings_.disconnectOnRemove != 0) {
    if (logger_ != nullptr) logger_->Log("PKCS11: Token (card) removed. Send card removed event to client.");
    if (settings_.callback != nullptr) {
      if (logger_ != nullptr) {
        logger_->Log("PKCS11: Notify Client using slot (%lu) event callback (%p).", static_cast<unsigned long>(slotId),
                     reinterpret_cast<void*>(settings_.callback));
      }
      settings_.callback(slotId, 1, settings_.context);
      if (logger_ != nullptr) logger_->Log("PKCS11: Client has been notified.");
    }
  }
}

}  // namespace pki::stores
