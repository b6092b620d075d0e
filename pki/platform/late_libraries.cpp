/*
 * Loads libcurl, libldap and libp11-kit on demand with dlopen and routes libpki's calls to them
 * through forwarders of the same names. Each library has an X-macro list of the functions used;
 * from it come a struct of typed pointers and the dlsym code that fills it. LoadLateLibrary fills
 * a table under loaderMutex and publishes its address through an atomic with release order. Each
 * forwarder loads that pointer with acquire order and either calls through it or returns a fixed
 * failure value. A loaded library stays mapped, and a failed load is tried again on the next call.
 */
#include "pki/platform/late_libraries.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <lber.h>
#include <ldap.h>
#include <p11-kit/p11-kit.h>

#include <atomic>
#include <cstdarg>
#include <mutex>


#ifndef PKI_CURL_SONAME
#error "PKI_CURL_SONAME must name libcurl's shared object (set by the build)"
#endif
#ifndef PKI_LDAP_SONAME
#error "PKI_LDAP_SONAME must name libldap's shared object (set by the build)"
#endif
#ifndef PKI_P11KIT_SONAME
#error "PKI_P11KIT_SONAME must name libp11-kit's shared object (set by the build)"
#endif

namespace pki {

namespace {

// The functions of each library that libpki calls.
#define PKI_CURL_FUNCTIONS(X)                                                                          \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_setopt) X(curl_easy_getinfo) X(curl_easy_cleanup) \
  X(curl_easy_strerror) X(curl_slist_append) X(curl_slist_free_all) X(curl_url) X(curl_url_cleanup)    \
  X(curl_url_set) X(curl_multi_init) X(curl_multi_add_handle) X(curl_multi_remove_handle)              \
  X(curl_multi_perform) X(curl_multi_poll) X(curl_multi_wakeup) X(curl_multi_info_read)                \
  X(curl_multi_cleanup)

// Adding a name here adds a table member and a dlsym lookup, but its forwarder must be written by
// hand below; a name the loaded library lacks makes the whole load fail.
#define PKI_LDAP_FUNCTIONS(X)                                                                         \
  X(ldap_initialize) X(ldap_set_option) X(ldap_get_option) X(ldap_err2string) X(ldap_unbind_ext_s)    \
  X(ldap_search_ext) X(ldap_sasl_bind) X(ldap_result) X(ldap_parse_result) X(ldap_msgfree)            \
  X(ldap_get_dn_ber) X(ldap_abandon_ext) X(ber_sockbuf_add_io) X(ber_skip_tag) X(ber_skip_element)    \
  X(ber_first_element) X(ber_next_element) X(ber_get_option) X(ber_get_stringbv) X(ber_free)

#define PKI_P11KIT_FUNCTIONS(X) \
  X(p11_kit_modules_load) X(p11_kit_modules_release) X(p11_kit_module_get_name) X(p11_kit_module_get_filename)

// decltype(&::name) takes the pointer type from the library header's declaration, so each member
// has exactly the function's signature without restating it.
#define PKI_MEMBER(name) decltype(&::name) name = nullptr;
struct CurlFunctions {
  PKI_CURL_FUNCTIONS(PKI_MEMBER)
};
struct LdapFunctions {
  PKI_LDAP_FUNCTIONS(PKI_MEMBER)
};
struct P11KitFunctions {
  PKI_P11KIT_FUNCTIONS(PKI_MEMBER)
};
#undef PKI_MEMBER

// Each table is filled once, under the loader's lock, and then published;
// the forwarders read the published pointer only.
CurlFunctions curlTable;
LdapFunctions ldapTable;
std::atomic<const CurlFunctions*> curlFunctions{nullptr};
std::atomic<const LdapFunctions*> ldapFunctions{nullptr};
P11KitFunctions p11KitTable;
std::atomic<const P11KitFunctions*> p11KitFunctions{nullptr};

std::mutex loaderMutex;
// These names are read and changed only under loaderMutex; once a library is published, the fast
// path returns before its name is read, so a later change has no effect.
std::string curlFile = PKI_CURL_SONAME;
std::string ldapFile = PKI_LDAP_SONAME;
std::string p11KitFile = PKI_P11KIT_SONAME;

// Completes the log message: for kCurl the logged sentence ends "HTTP downloads are not possible".
const char* Purpose(LateLibrary library) {
  switch (library) {
    case LateLibrary::kCurl: return "HTTP downloads are";
    case LateLibrary::kLdap: return "LDAP downloads are";
    default: return "PKCS#11 module names are";
  }
}

// Returns a reference so that SetLateLibraryFileForTesting can assign through it; callers must
// hold loaderMutex. Any value other than kCurl and kLdap maps to the libp11-kit name, as in
// Purpose.
std::string& FileOf(LateLibrary library) {
  switch (library) {
    case LateLibrary::kCurl: return curlFile;
    case LateLibrary::kLdap: return ldapFile;
    default: return p11KitFile;
  }
}

// Opens `file` and fills `table`; the missing function's name or dlerror's
// text in `error` otherwise.
template <class Table, class Fill>
bool Open(const std::string& file, Table& table, Fill fill, std::string& error) {
  // RTLD_NOW resolves the library's own undefined symbols now, so a missing dependency fails here
  // rather than at a later call; RTLD_LOCAL keeps its symbols out of the scope used to resolve
  // other libraries.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    error = reason != nullptr ? reason : "unknown error";
    return false;
  }
  const char* missing = fill(handle, table);
  if (missing != nullptr) {
    error = std::string(file) + " has no function " + missing;
    dlclose(handle);
    // Clearing the table after dlclose leaves no pointer into the unmapped library behind.
    table = Table{};
    return false;
  }
  // Never closed: a transfer on another thread may still run in its code.
  return true;
}

// dlsym on the handle searches that library and its dependencies, not libpki, so it finds the real
// function rather than the forwarder of the same name; the ber_ functions of the LDAP list are
// reached this way through libldap's handle.
#define PKI_RESOLVE(name)                                                            \
  table.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));            \
  if (table.name == nullptr) return #name;

const char* FillCurl(void* handle, CurlFunctions& table) {
  PKI_CURL_FUNCTIONS(PKI_RESOLVE)
  return nullptr;
}
const char* FillLdap(void* handle, LdapFunctions& table) {
  PKI_LDAP_FUNCTIONS(PKI_RESOLVE)
  return nullptr;
}
const char* FillP11Kit(void* handle, P11KitFunctions& table) {
  PKI_P11KIT_FUNCTIONS(PKI_RESOLVE)
  return nullptr;
}
#undef PKI_RESOLVE

}  // namespace

// Opens the library once and publishes its table; the tables of libraries
// without a set-up of their own.
template <class Table, class Fill>
bool OpenOnce(const std::string& file, Table& table, std::atomic<const Table*>& published, Fill fill,
              std::string& error) {
  // A plain load suffices because the caller holds loaderMutex and publishing happens only under
  // that lock; the release store below makes the filled table visible to acquire readers.
  if (published.load() != nullptr) return true;
  if (!Open(file, table, fill, error)) return false;
  published.store(&table, std::memory_order_release);
  return true;
}

namespace {
// Atomic so that the hook can be set without taking loaderMutex while a load runs.
std::atomic<void (*)()> lateLoadHook{nullptr};
}  // namespace

void SetLateLoadHook(void (*hook)()) { lateLoadHook.store(hook); }

// Two steps: an acquire load without the lock answers the common case of a library already
// published; otherwise the lock is taken and the state checked again, since another thread may
// have published the library meanwhile.
bool LoadLateLibrary(LateLibrary library, const Logger* logger) {
  switch (library) {
    case LateLibrary::kCurl:
      if (curlFunctions.load(std::memory_order_acquire) != nullptr) return true;
      break;
    case LateLibrary::kLdap:
      if (ldapFunctions.load(std::memory_order_acquire) != nullptr) return true;
      break;
    default:
      if (p11KitFunctions.load(std::memory_order_acquire) != nullptr) return true;
      break;
  }
  std::lock_guard<std::mutex> lock(loaderMutex);
  const std::string& file = FileOf(library);
  std::string error;
  bool loaded = false;
  switch (library) {
    case LateLibrary::kCurl:
      // libcurl bypasses OpenOnce because curl_global_init must succeed before the table is
      // published; when it fails the table stays unpublished, the forwarders keep returning their
      // failure values and the next call loads again.
      loaded = curlFunctions.load() != nullptr;
      if (!loaded && Open(file, curlTable, FillCurl, error)) {
        // libcurl's global set-up, once, before the first transfer.
        if ((curlTable.curl_global_init)(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
          error = "curl_global_init failed";
        } else {
          curlFunctions.store(&curlTable, std::memory_order_release);
          loaded = true;
        }
      }
      break;
    case LateLibrary::kLdap: loaded = OpenOnce(file, ldapTable, ldapFunctions, FillLdap, error); break;
    default: loaded = OpenOnce(file, p11KitTable, p11KitFunctions, FillP11Kit, error); break;
  }
  // The message names the file, the reason from dlerror, the missing function or curl_global_init,
  // and the feature lost, for example "...: LDAP downloads are not possible".
  if (!loaded && logger != nullptr) {
    logger->Log("Library %s cannot be loaded (%s): %s not possible", file.c_str(), error.c_str(), Purpose(library));
  }
  // The hook runs with loaderMutex still held, so it must not call LoadLateLibrary or the
  // file-name functions, which take the same non-recursive mutex. It runs whenever the locked path
  // ends loaded, including when another thread published the library between the fast check and
  // the lock.
  if (void (*hook)() = lateLoadHook.load(); loaded && hook != nullptr) hook();
  return loaded;
}

std::string LateLibraryFile(LateLibrary library) {
  std::lock_guard<std::mutex> lock(loaderMutex);
  return FileOf(library);
}

void SetLateLibraryFileForTesting(LateLibrary library, const std::string& file) {
  std::lock_guard<std::mutex> lock(loaderMutex);
  FileOf(library) = file;
}

}  // namespace pki

// --- forwarders ----------------------------------------------------------------
// Each has its library's own signature (a mismatch does not compile). The
// names are parenthesised so that no function-like macro of the headers
// applies. They stay inside libpki: the export map hides them.

namespace {

// These acquire loads pair with the release stores in LoadLateLibrary and OpenOnce, so a non-null
// pointer always points at a fully filled table.
const pki::CurlFunctions* Curl() {
  return pki::curlFunctions.load(std::memory_order_acquire);
}
const pki::LdapFunctions* Ldap() {
  return pki::ldapFunctions.load(std::memory_order_acquire);
}
const pki::P11KitFunctions* P11Kit() {
  return pki::p11KitFunctions.load(std::memory_order_acquire);
}

}  // namespace

// For a void function `failure` is left empty: the macro then expands to a bare "return ;" and to
// returning a void call, both valid C++. A null table means the library was never loaded or its
// load failed.
#define PKI_FORWARD(table, ret, name, params, args, failure) \
  extern "C" ret(name) params {                              \
    const auto* functions = table();                         \
    if (functions == nullptr) return failure;                \
    return (functions->name) args;                           \
  }

// Set up by LoadLateLibrary itself.
extern "C" CURLcode(curl_global_init)(long) { return Curl() != nullptr ? CURLE_OK : CURLE_FAILED_INIT; }

// Each failure value is an error result of the function's own return type, so callers treat a
// library that is not loaded like any other failure: a null handle from curl_easy_init,
// CURLM_INTERNAL_ERROR from the multi calls.
PKI_FORWARD(Curl, CURL*, curl_easy_init, (void), (), nullptr)
PKI_FORWARD(Curl, void, curl_easy_cleanup, (CURL * curl), (curl), )
PKI_FORWARD(Curl, const char*, curl_easy_strerror, (CURLcode code), (code), "libcurl is not loaded")
PKI_FORWARD(Curl, struct curl_slist*, curl_slist_append, (struct curl_slist * list, const char* data), (list, data),
            nullptr)
PKI_FORWARD(Curl, void, curl_slist_free_all, (struct curl_slist * list), (list), )
PKI_FORWARD(Curl, CURLU*, curl_url, (void), (), nullptr)
PKI_FORWARD(Curl, void, curl_url_cleanup, (CURLU * handle), (handle), )
PKI_FORWARD(Curl, CURLUcode, curl_url_set, (CURLU * handle, CURLUPart what, const char* part, unsigned int flags),
            (handle, what, part, flags), CURLUE_OUT_OF_MEMORY)
PKI_FORWARD(Curl, CURLM*, curl_multi_init, (void), (), nullptr)
PKI_FORWARD(Curl, CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* easy), (multi, easy), CURLM_INTERNAL_ERROR)
PKI_FORWARD(Curl, CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* easy), (multi, easy),
            CURLM_INTERNAL_ERROR)
PKI_FORWARD(Curl, CURLMcode, curl_multi_perform, (CURLM * multi, int* running), (multi, running), CURLM_INTERNAL_ERROR)
PKI_FORWARD(Curl, CURLMcode, curl_multi_poll,
            (CURLM * multi, struct curl_waitfd extra[], unsigned int count, int timeoutMs, int* ret),
            (multi, extra, count, timeoutMs, ret), CURLM_INTERNAL_ERROR)
PKI_FORWARD(Curl, CURLMcode, curl_multi_wakeup, (CURLM * multi), (multi), CURLM_INTERNAL_ERROR)
PKI_FORWARD(Curl, CURLMsg*, curl_multi_info_read, (CURLM * multi, int* queued), (multi, queued), nullptr)
PKI_FORWARD(Curl, CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi), CURLM_INTERNAL_ERROR)

// The two variadic functions take their arguments after an enum, as libcurl
// declares them; libcurl's own definitions start their argument lists the
// same way. The enums are int-sized, so clang's warning about the promotion
// of the last named parameter does not apply on this platform.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// An option's argument is a long, a pointer (to an object or a function) or
// a curl_off_t, as its number says; it is passed on as what it is.
extern "C" CURLcode(curl_easy_setopt)(CURL* curl, CURLoption option, ...) {
  // Checked before va_start, so a missing library returns CURLE_FAILED_INIT without reading the
  // variadic argument.
  const auto* functions = Curl();
  if (functions == nullptr) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, option);
  CURLcode result;
  // libcurl numbers each option as a type base plus an index, so the range tells what the caller
  // passed: below CURLOPTTYPE_OBJECTPOINT a long, then the function-pointer and curl_off_t ranges,
  // and everything else (object, string and blob options) a pointer. An option equal to
  // CURLOPTTYPE_OBJECTPOINT + 2 reaches the last branch and is read as void*. va_arg must read the
  // type that was passed.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = (functions->curl_easy_setopt)(curl, option, va_arg(arguments, long));
  } else if (option >= CURLOPTTYPE_FUNCTIONPOINT && option < CURLOPTTYPE_OFF_T) {
    using AnyFunction = void (*)(void);
    // A function pointer is read and forwarded as a function-pointer type, not as void*, since the
    // language does not make the two interchangeable.
    result = (functions->curl_easy_setopt)(curl, option, va_arg(arguments, AnyFunction));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    // curl_off_t is read as itself because it can be wider than long.
    result = (functions->curl_easy_setopt)(curl, option, va_arg(arguments, curl_off_t));
  } else {
    result = (functions->curl_easy_setopt)(curl, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return result;
}

// Every piece of information is returned through a pointer.
extern "C" CURLcode(curl_easy_getinfo)(CURL* curl, CURLINFO info, ...) {
  const auto* functions = Curl();
  if (functions == nullptr) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, info);
  // The one pointer is passed on unchanged; libcurl writes through it the type that the info
  // number implies.
  const CURLcode result = (functions->curl_easy_getinfo)(curl, info, va_arg(arguments, void*));
  va_end(arguments);
  return result;
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// Most LDAP forwarders fail with LDAP_NOT_SUPPORTED and the BER ones with LBER_DEFAULT;
// ldap_err2string's fixed text is cast to char* only to match the declared return type and must
// not be written.
PKI_FORWARD(Ldap, int, ldap_initialize, (LDAP * *ldp, const char* url), (ldp, url), LDAP_NOT_SUPPORTED)
PKI_FORWARD(Ldap, int, ldap_set_option, (LDAP * ld, int option, const void* value), (ld, option, value),
            LDAP_OPT_ERROR)
PKI_FORWARD(Ldap, int, ldap_get_option, (LDAP * ld, int option, void* value), (ld, option, value), LDAP_OPT_ERROR)
PKI_FORWARD(Ldap, char*, ldap_err2string, (int error), (error), const_cast<char*>("libldap is not loaded"))
PKI_FORWARD(Ldap, int, ldap_unbind_ext_s, (LDAP * ld, LDAPControl** server, LDAPControl** client), (ld, server, client),
            LDAP_NOT_SUPPORTED)
PKI_FORWARD(Ldap, int, ldap_search_ext,
            (LDAP * ld, const char* base, int scope, const char* filter, char** attributes, int attributesOnly,
             LDAPControl** server, LDAPControl** client, struct timeval* timeout, int sizeLimit, int* messageId),
            (ld, base, scope, filter, attributes, attributesOnly, server, client, timeout, sizeLimit, messageId),
            LDAP_NOT_SUPPORTED)
PKI_FORWARD(Ldap, int, ldap_sasl_bind,
            (LDAP * ld, const char* dn, const char* mechanism, struct berval* credentials, LDAPControl** server,
             LDAPControl** client, int* messageId),
            (ld, dn, mechanism, credentials, server, client, messageId), LDAP_NOT_SUPPORTED)
PKI_FORWARD(Ldap, int, ldap_result, (LDAP * ld, int messageId, int all, struct timeval* timeout, LDAPMessage** result),
            (ld, messageId, all, timeout, result), -1)
PKI_FORWARD(Ldap, int, ldap_parse_result,
            (LDAP * ld, LDAPMessage* result, int* code, char** matchedDn, char** message, char*** referrals,
             LDAPControl*** server, int freeIt),
            (ld, result, code, matchedDn, message, referrals, server, freeIt), LDAP_NOT_SUPPORTED)
PKI_FORWARD(Ldap, int, ldap_msgfree, (LDAPMessage * message), (message), -1)
PKI_FORWARD(Ldap, int, ldap_get_dn_ber, (LDAP * ld, LDAPMessage* entry, BerElement** ber, struct berval* dn),
            (ld, entry, ber, dn), LDAP_NOT_SUPPORTED)
PKI_FORWARD(Ldap, int, ldap_abandon_ext, (LDAP * ld, int messageId, LDAPControl** server, LDAPControl** client),
            (ld, messageId, server, client), LDAP_NOT_SUPPORTED)
PKI_FORWARD(Ldap, int, ber_sockbuf_add_io, (Sockbuf * sb, Sockbuf_IO* io, int layer, void* argument),
            (sb, io, layer, argument), -1)
PKI_FORWARD(Ldap, ber_tag_t, ber_skip_tag, (BerElement * ber, ber_len_t* length), (ber, length), LBER_DEFAULT)
PKI_FORWARD(Ldap, ber_tag_t, ber_skip_element, (BerElement * ber, struct berval* value), (ber, value), LBER_DEFAULT)
PKI_FORWARD(Ldap, ber_tag_t, ber_first_element, (BerElement * ber, ber_len_t* length, char** last),
            (ber, length, last), LBER_DEFAULT)
PKI_FORWARD(Ldap, ber_tag_t, ber_next_element, (BerElement * ber, ber_len_t* length, const char* last),
            (ber, length, last), LBER_DEFAULT)
PKI_FORWARD(Ldap, int, ber_get_option, (void* item, int option, void* value), (item, option, value), LBER_OPT_ERROR)
PKI_FORWARD(Ldap, ber_tag_t, ber_get_stringbv, (BerElement * ber, struct berval* value, int options),
            (ber, value, options), LBER_DEFAULT)
PKI_FORWARD(Ldap, void, ber_free, (BerElement * ber, int freeBuffer), (ber, freeBuffer), )

PKI_FORWARD(P11Kit, CK_FUNCTION_LIST**, p11_kit_modules_load, (const char* reserved, int flags), (reserved, flags),
            nullptr)
PKI_FORWARD(P11Kit, void, p11_kit_modules_release, (CK_FUNCTION_LIST * *modules), (modules), )
PKI_FORWARD(P11Kit, char*, p11_kit_module_get_name, (CK_FUNCTION_LIST * module), (module), nullptr)
PKI_FORWARD(P11Kit, char*, p11_kit_module_get_filename, (CK_FUNCTION_LIST * module), (module), nullptr)

#undef PKI_FORWARD
