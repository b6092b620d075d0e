// A small PKCS#11 module for the slot-event tests: one virtual reader (slot
// 7) whose card the test inserts and removes, real slot events through
// C_WaitForSlotEvent, one certificate with its EC key on the card, and
// ECDSA signing. The test drives it through the VirtualToken_* functions,
// which it looks up in the same loaded module.
//
// It also watches for one fault: a session closed while a signature on it
// is still running.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

// Gives the exported functions C linkage and default visibility, so both the PKCS#11 loader and
// the test can look them up by their plain names in the loaded module.
#define VT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The only slot id the module knows; GetSlotInfo, GetTokenInfo and OpenSession answer any other
// with CKR_SLOT_ID_INVALID.
constexpr CK_SLOT_ID kSlot = 7;
// FindObjectsInit tests these two handles in this order, so a search that both objects match
// yields the certificate first.
constexpr CK_OBJECT_HANDLE kCertHandle = 1;
constexpr CK_OBJECT_HANDLE kKeyHandle = 2;
// Handles count up from here and are not reused while the module stays loaded, so a closed handle
// stays invalid.
constexpr CK_SESSION_HANDLE kFirstSession = 100;

// Shared by every PKCS#11 entry point and every VirtualToken_* control, each under `mutex`;
// `changed` is notified whenever a condition that some waiter checks may have turned true.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  bool initialized = false;
  bool present = true;
  bool waitSupported = true;
  bool ignoreFinalize = false;  // a C_WaitForSlotEvent that C_Finalize does not end
  // Set only while VirtualToken_ReleaseWaiters runs, to wake every blocked C_WaitForSlotEvent.
  bool releaseWaiters = false;
  // While true, C_Sign blocks after counting itself in `signing`, so the test can remove the card
  // or close the session in the middle of a signature.
  bool holdSigning = false;
  int signing = 0;              // signatures in progress
  int closedWhileSigning = 0;   // the fault this module watches for
  // Threads blocked in WaitForSlotEvent; VirtualToken_AwaitWaiter and VirtualToken_ReleaseWaiters
  // wait on this count.
  int waiters = 0;
  int finalizeCalls = 0;
  // Slot ids queued oldest first, one taken by each successful wait; ids of unknown slots are
  // queued too.
  std::deque<CK_SLOT_ID> events;
  // Both objects share `id`, so a CKA_ID template matches the certificate and the key alike.
  std::vector<unsigned char> cert, key, id{0x42};
  CK_SESSION_HANDLE nextSession = kFirstSession;
  std::vector<CK_SESSION_HANDLE> sessions;
  // Only the session of the latest C_Sign is kept; CloseSession compares against it.
  CK_SESSION_HANDLE signingSession = 0;
  // Per session: the objects of a running search, the signature input.
  std::vector<CK_OBJECT_HANDLE> found;
  std::vector<unsigned char> signInput;
};

// A function-local static, so the state exists before C_Initialize and outlives C_Finalize; only
// VirtualToken_Reset puts the card data and switches back.
State& S() {
  static State state;
  return state;
}

// Callers must hold the mutex, because OpenSession, CloseSession and Finalize change `sessions`.
bool Open(CK_SESSION_HANDLE session) {
  for (CK_SESSION_HANDLE s : S().sessions) {
    if (s == session) return true;
  }
  return false;
}

// PKCS#11 text fields are blank-padded and not NUL-terminated: "PKI" in a 32-byte field becomes
// "PKI" and 29 spaces, and longer text is cut at `size`.
void Pad(unsigned char* field, size_t size, const char* text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text, std::min(size, std::strlen(text)));
}

CK_RV Initialize(void*) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (S().initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  S().initialized = true;
  return CKR_OK;
}

CK_RV Finalize(void*) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  S().initialized = false;
  ++S().finalizeCalls;
  // Drops every session but keeps the queued events and the card state; the notify ends blocked
  // waits unless ignoreFinalize is set.
  S().sessions.clear();
  S().changed.notify_all();
  return CKR_OK;
}

CK_RV GetInfo(CK_INFO* info) {
  std::memset(info, 0, sizeof(*info));
  info->cryptokiVersion = {2, 40};
  Pad(info->manufacturerID, sizeof(info->manufacturerID), "PKI Virtual Token");
  Pad(info->libraryDescription, sizeof(info->libraryDescription), "virtual reader");
  return CKR_OK;
}

CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID* list, CK_ULONG* count) {
  if (list != nullptr) {
    if (*count < 1) return CKR_BUFFER_TOO_SMALL;
    list[0] = kSlot;
  }
  *count = 1;
  return CKR_OK;
}

CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (slot != kSlot) return CKR_SLOT_ID_INVALID;
  std::memset(info, 0, sizeof(*info));
  Pad(info->slotDescription, sizeof(info->slotDescription), "virtual reader");
  Pad(info->manufacturerID, sizeof(info->manufacturerID), "PKI");
  // CKF_TOKEN_PRESENT follows `present`, so a caller polling slot info sees the removal made by
  // VirtualToken_SetPresent.
  info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (S().present ? CKF_TOKEN_PRESENT : 0);
  return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (slot != kSlot) return CKR_SLOT_ID_INVALID;
  if (!S().present) return CKR_TOKEN_NOT_PRESENT;
  std::memset(info, 0, sizeof(*info));
  Pad(info->label, sizeof(info->label), "virtual card");
  Pad(info->manufacturerID, sizeof(info->manufacturerID), "PKI");
  Pad(info->model, sizeof(info->model), "virtual");
  Pad(info->serialNumber, sizeof(info->serialNumber), "0007");
  info->flags = CKF_TOKEN_INITIALIZED;  // no login needed
  return CKR_OK;
}

// The checks run in this order: an unsupported wait is reported even before initialization. With
// CKF_DONT_BLOCK and a queued event, the call still passes the wait, whose predicate is then
// already true.
CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void*) {
  std::unique_lock<std::mutex> lock(S().mutex);
  if (!S().waitSupported) return CKR_FUNCTION_NOT_SUPPORTED;
  if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if ((flags & CKF_DONT_BLOCK) != 0 && S().events.empty()) return CKR_NO_EVENT;
  ++S().waiters;
  // Wakes VirtualToken_AwaitWaiter, which waits for waiters > 0.
  S().changed.notify_all();
  // Ends on a queued event, on VirtualToken_ReleaseWaiters, or on Finalize; ignoreFinalize keeps
  // the waiter blocked past C_Finalize.
  S().changed.wait(lock, [] {
    return !S().events.empty() || S().releaseWaiters || (!S().initialized && !S().ignoreFinalize);
  });
  --S().waiters;
  // Wakes VirtualToken_ReleaseWaiters, which waits for waiters to reach 0.
  S().changed.notify_all();
  // A wake without an event, by release or by Finalize, answers CKR_CRYPTOKI_NOT_INITIALIZED.
  if (S().events.empty()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  *slot = S().events.front();
  S().events.pop_front();
  return CKR_OK;
}

CK_RV GetMechanismList(CK_SLOT_ID, CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  if (list != nullptr) {
    if (*count < 1) return CKR_BUFFER_TOO_SMALL;
    list[0] = CKM_ECDSA;
  }
  *count = 1;
  return CKR_OK;
}

CK_RV GetMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  if (type != CKM_ECDSA) return CKR_MECHANISM_INVALID;
  *info = {256, 256, CKF_SIGN | CKF_VERIFY | CKF_HW};
  return CKR_OK;
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (slot != kSlot) return CKR_SLOT_ID_INVALID;
  if (!S().present) return CKR_TOKEN_NOT_PRESENT;
  *session = S().nextSession++;
  S().sessions.push_back(*session);
  return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE session) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (!Open(session)) return CKR_SESSION_HANDLE_INVALID;
  // The watched fault: closing the session a C_Sign runs on, between its ++signing and --signing.
  if (S().signing != 0 && S().signingSession == session) ++S().closedWhileSigning;
  S().sessions.erase(std::find(S().sessions.begin(), S().sessions.end(), session));
  return CKR_OK;
}

// Login always answers already-logged-in, which fits the token flags that ask for no login.
CK_RV Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR*, CK_ULONG) { return CKR_USER_ALREADY_LOGGED_IN; }
CK_RV Logout(CK_SESSION_HANDLE) { return CKR_OK; }

bool Matches(const CK_ATTRIBUTE& a, CK_OBJECT_HANDLE object) {
  // A number is read only from a value exactly CK_ULONG wide; any other width gives ~0UL, which
  // matches no class or type.
  const CK_ULONG value = a.ulValueLen == sizeof(CK_ULONG) ? *static_cast<const CK_ULONG*>(a.pValue) : ~0UL;
  switch (a.type) {
    case CKA_CLASS: return value == (object == kCertHandle ? CKO_CERTIFICATE : CKO_PRIVATE_KEY);
    case CKA_CERTIFICATE_TYPE: return object == kCertHandle && value == CKC_X_509;
    case CKA_KEY_TYPE: return object == kKeyHandle && value == CKK_EC;
    case CKA_ID:
      return a.ulValueLen == S().id.size() && std::memcmp(a.pValue, S().id.data(), a.ulValueLen) == 0;
    // Any other attribute, a label for instance, makes the object fail the template.
    default: return false;
  }
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* search, CK_ULONG count) {
  std::lock_guard<std::mutex> lock(S().mutex);
  // With the card removed, every search fails as an invalid session.
  if (!Open(session) || !S().present) return CKR_SESSION_HANDLE_INVALID;
  S().found.clear();
  for (CK_OBJECT_HANDLE object : {kCertHandle, kKeyHandle}) {
    bool all = true;
    // An object matches when every template entry matches; an empty template (count 0) matches
    // both objects.
    for (CK_ULONG i = 0; i < count; ++i) all = all && Matches(search[i], object);
    if (all) S().found.push_back(object);
  }
  return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE* objects, CK_ULONG max, CK_ULONG* count) {
  std::lock_guard<std::mutex> lock(S().mutex);
  *count = 0;
  // Results leave from the front: with max 1, two calls return the certificate and then the key,
  // and a third returns count 0.
  while (*count < max && !S().found.empty()) {
    objects[(*count)++] = S().found.front();
    S().found.erase(S().found.begin());
  }
  return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE) { return CKR_OK; }

CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attributes,
                        CK_ULONG count) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (!Open(session)) return CKR_SESSION_HANDLE_INVALID;
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& a = attributes[i];
    const std::vector<unsigned char>* value = nullptr;
    CK_BBOOL no = CK_FALSE;
    // CKA_ID is answered for either object, CKA_VALUE only for the certificate; the key's value is
    // never returned.
    if (a.type == CKA_ID) value = &S().id;
    if (a.type == CKA_VALUE && object == kCertHandle) value = &S().cert;
    // CKA_TRUSTED is always CK_FALSE for the certificate.
    if (a.type == CKA_TRUSTED && object == kCertHandle) {
      if (a.pValue != nullptr) std::memcpy(a.pValue, &no, sizeof(no));
      a.ulValueLen = sizeof(no);
      continue;
    }
    // An attribute with no value gets length -1 and makes the call's result
    // CKR_ATTRIBUTE_TYPE_INVALID, but the remaining attributes are still filled in.
    if (value == nullptr) {
      a.ulValueLen = static_cast<CK_ULONG>(-1);
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
      continue;
    }
    // A null pValue asks only for the length.
    if (a.pValue != nullptr) {
      if (a.ulValueLen < value->size()) return CKR_BUFFER_TOO_SMALL;
      std::memcpy(a.pValue, value->data(), value->size());
    }
    a.ulValueLen = value->size();
  }
  return rv;
}

CK_RV SignInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (!Open(session)) return CKR_SESSION_HANDLE_INVALID;
  if (mechanism->mechanism != CKM_ECDSA) return CKR_MECHANISM_INVALID;
  if (key != kKeyHandle) return CKR_KEY_HANDLE_INVALID;
  // Starts an empty input for the multi-part form (SignUpdate, SignFinal).
  S().signInput.clear();
  return CKR_OK;
}

// CKM_ECDSA over the digest given: r || s, 32 bytes each.
CK_RV Sign(CK_SESSION_HANDLE session, CK_BYTE* data, CK_ULONG length, CK_BYTE* signature, CK_ULONG* size) {
  std::unique_lock<std::mutex> lock(S().mutex);
  if (!Open(session)) return CKR_SESSION_HANDLE_INVALID;
  // A size query returns 64 at once and is neither counted nor held.
  if (signature == nullptr) {
    *size = 64;
    return CKR_OK;
  }
  // Counted before the hold, so VirtualToken_AwaitSigning returns while this call is held.
  ++S().signing;
  S().signingSession = session;
  S().changed.notify_all();
  // The test holds a signature here to remove the card meanwhile.
  S().changed.wait(lock, [] { return !S().holdSigning; });
  // The key, the session state and the card state are read under the lock; the signing itself runs
  // unlocked so the test controls and other calls proceed.
  std::vector<unsigned char> key = S().key;
  const bool stillOpen = Open(session);
  const bool present = S().present;
  lock.unlock();

  // A closed session takes precedence over a removed card.
  CK_RV rv = !stillOpen ? CKR_SESSION_CLOSED : !present ? CKR_DEVICE_REMOVED : CKR_OK;
  if (rv == CKR_OK) {
    const unsigned char* cursor = key.data();
    EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(key.size()));
    EVP_PKEY_CTX* ctx = pkey != nullptr ? EVP_PKEY_CTX_new(pkey, nullptr) : nullptr;
    // A DER ECDSA-Sig-Value of a 256-bit curve takes at most 72 bytes.
    unsigned char der[128];
    size_t derLength = sizeof(der);
    rv = CKR_FUNCTION_FAILED;
    // EVP_PKEY_sign with an EC key signs `data` as the digest, without hashing it.
    if (ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, der, &derLength, data, length) == 1) {
      const unsigned char* p = der;
      ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLength));
      const BIGNUM *r = nullptr, *s = nullptr;
      ECDSA_SIG_get0(sig, &r, &s);
      // BN_bn2binpad left-pads each value to 32 bytes: a 31-byte r gets one leading zero. The
      // signature needs a buffer of at least 64 bytes.
      if (sig != nullptr && *size >= 64 && BN_bn2binpad(r, signature, 32) == 32 &&
          BN_bn2binpad(s, signature + 32, 32) == 32) {
        *size = 64;
        rv = CKR_OK;
      }
      ECDSA_SIG_free(sig);
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pkey);
  }
  // The lock is taken again to decrement `signing` and to wake AwaitSigning and HoldSigning
  // callers.
  lock.lock();
  --S().signing;
  S().changed.notify_all();
  return rv;
}

CK_RV SignUpdate(CK_SESSION_HANDLE session, CK_BYTE* part, CK_ULONG length) {
  std::lock_guard<std::mutex> lock(S().mutex);
  if (!Open(session)) return CKR_SESSION_HANDLE_INVALID;
  S().signInput.insert(S().signInput.end(), part, part + length);
  return CKR_OK;
}

// The concatenated updates go through Sign as one digest, under the same hold and the same session
// and card checks.
CK_RV SignFinal(CK_SESSION_HANDLE session, CK_BYTE* signature, CK_ULONG* size) {
  std::vector<unsigned char> input;
  {
    std::lock_guard<std::mutex> lock(S().mutex);
    input = S().signInput;
  }
  return Sign(session, input.data(), input.size(), signature, size);
}


// Entries left unset stay null from the value-initialisation.
CK_FUNCTION_LIST MakeList() {
  CK_FUNCTION_LIST list{};
  list.version = {2, 40};
  list.C_Initialize = &Initialize;
  list.C_Finalize = &Finalize;
  list.C_GetInfo = &GetInfo;
  list.C_GetSlotList = &GetSlotList;
  list.C_GetSlotInfo = &GetSlotInfo;
  list.C_GetTokenInfo = &GetTokenInfo;
  list.C_GetMechanismList = &GetMechanismList;
  list.C_GetMechanismInfo = &GetMechanismInfo;
  list.C_OpenSession = &OpenSession;
  list.C_CloseSession = &CloseSession;
  list.C_Login = &Login;
  list.C_Logout = &Logout;
  list.C_FindObjectsInit = &FindObjectsInit;
  list.C_FindObjects = &FindObjects;
  list.C_FindObjectsFinal = &FindObjectsFinal;
  list.C_GetAttributeValue = &GetAttributeValue;
  list.C_SignInit = &SignInit;
  list.C_Sign = &Sign;
  list.C_SignUpdate = &SignUpdate;
  list.C_SignFinal = &SignFinal;
  list.C_WaitForSlotEvent = &WaitForSlotEvent;
  return list;
}

// Callers must hold the mutex.
void Event(CK_SLOT_ID slot) {
  S().events.push_back(slot);
  S().changed.notify_all();
}

}  // namespace

VT_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
  // Built on the first call; the static storage keeps the returned pointer valid afterwards.
  static CK_FUNCTION_LIST functions = MakeList();
  *list = &functions;
  return CKR_OK;
}

// The card and the objects on it (certificate DER, PKCS#8 key DER); the
// card starts inserted, events empty, every switch off.
VT_EXPORT void VirtualToken_Reset(const unsigned char* cert, size_t certLength, const unsigned char* key,
                                  size_t keyLength) {
  // Initialization, open sessions and the waiter and signing counts keep their values.
  std::lock_guard<std::mutex> lock(S().mutex);
  S().cert.assign(cert, cert + certLength);
  S().key.assign(key, key + keyLength);
  S().present = true;
  S().waitSupported = true;
  S().ignoreFinalize = false;
  S().releaseWaiters = false;
  S().holdSigning = false;
  S().closedWhileSigning = 0;
  S().finalizeCalls = 0;
  S().events.clear();
}

VT_EXPORT void VirtualToken_SetPresent(int present) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().present = present != 0;
  // Every call queues a slot-7 event, even when the card state stays the same.
  Event(kSlot);
}

// An event for a slot that this module does not have.
VT_EXPORT void VirtualToken_EventFor(unsigned long slot) {
  std::lock_guard<std::mutex> lock(S().mutex);
  // Queues an event for any id, so the test can check how callers handle a slot they do not know.
  Event(slot);
}

VT_EXPORT void VirtualToken_SetWaitSupported(int supported) {
  std::lock_guard<std::mutex> lock(S().mutex);
  // When off, WaitForSlotEvent answers CKR_FUNCTION_NOT_SUPPORTED before any other check.
  S().waitSupported = supported != 0;
}

VT_EXPORT void VirtualToken_IgnoreFinalize(int ignore) {
  std::lock_guard<std::mutex> lock(S().mutex);
  // Sends no notify; a blocked waiter checks it again at the next notification, such as the one
  // Finalize sends.
  S().ignoreFinalize = ignore != 0;
}

// Lets every blocked C_WaitForSlotEvent return, and waits until none is left.
VT_EXPORT void VirtualToken_ReleaseWaiters() {
  std::unique_lock<std::mutex> lock(S().mutex);
  S().releaseWaiters = true;
  S().changed.notify_all();
  // Each woken waiter decrements the count and notifies; the flag is cleared after the wait so
  // that later waits block again.
  S().changed.wait(lock, [] { return S().waiters == 0; });
  S().releaseWaiters = false;
}

VT_EXPORT int VirtualToken_Waiters() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().waiters;
}

// Waits until a C_WaitForSlotEvent blocks.
VT_EXPORT void VirtualToken_AwaitWaiter() {
  std::unique_lock<std::mutex> lock(S().mutex);
  // Waits without a timeout.
  S().changed.wait(lock, [] { return S().waiters > 0; });
}

VT_EXPORT void VirtualToken_HoldSigning(int hold) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().holdSigning = hold != 0;
  // The notify releases a held C_Sign once the hold is turned off.
  S().changed.notify_all();
}

// Waits until a signature is held in C_Sign.
VT_EXPORT void VirtualToken_AwaitSigning() {
  std::unique_lock<std::mutex> lock(S().mutex);
  // Returns once any C_Sign has counted itself, whether it is held or not.
  S().changed.wait(lock, [] { return S().signing > 0; });
}

VT_EXPORT int VirtualToken_ClosedWhileSigning() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().closedWhileSigning;
}

VT_EXPORT int VirtualToken_FinalizeCalls() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return S().finalizeCalls;
}

// Sessions open now; Finalize empties this count.
VT_EXPORT int VirtualToken_OpenSessions() {
  std::lock_guard<std::mutex> lock(S().mutex);
  return static_cast<int>(S().sessions.size());
}
