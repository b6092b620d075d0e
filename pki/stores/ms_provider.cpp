/*
 * Serves the system store: three stores (roots, intermediates with CRLs, identities) are read from
 * files and folders into immutable snapshots, and walks hand out references that carry a snapshot
 * and an index into it. Current, always called with mutex_ held, compares the wanted sources with
 * the kept ones, refreshes each after one drain of the watch hub, and has Build make a new
 * snapshot only when something changed. Build merges duplicate roots by SHA-1 fingerprint and
 * joins the purposes their copies reject. Identities must be valid now, allow client
 * authentication and digital signature, and have a matching private key, which HasKey caches per
 * certificate. Chains come from an OpenSSL verification whose callback only records missing
 * issuers.
 */
#include "pki/stores/ms_provider.h"

#include <stdlib.h>
#include <time.h>

#include <openssl/x509.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "nvx/text.h"
#include "pki/objects/anchor_store.h"
#include "pki/objects/system_time.h"
#include "pki/stores/cv_provider.h"
#include "pki/stores/key_signing.h"

namespace pki::stores {

namespace {

// Prefix of every log line of this file; SignWithKey gets it too, so its messages carry the same
// prefix.
constexpr const char* kArea = "Microsoft Store: ";
// When a usage value from NVX::Cert equals this, nextIdentity applies no restriction from that
// usage.
constexpr uint32_t kAbsent = 0xFFFFFFFF;
// Bits tested in the extended key usage and key usage values; a certificate with a present value
// that lacks its bit is never offered as an identity.
constexpr uint32_t kEkuClientAuth = 0x2;
constexpr uint32_t kKuDigitalSignature = 0x80;
// The status a missing private key has on the platform the store's messages
// come from (NTE_BAD_KEYSET).
constexpr uint32_t kNoKeyError = 0x80090016;
// Hash id 5 signs a finished MD5 and SHA-1 digest pair (36 bytes) without
// naming an algorithm; hash id 6 a finished SHA-1 digest.
constexpr size_t kMd5Sha1Length = 36;
constexpr size_t kSha1Length = 20;

// Never returns, so the switch cases in signData that call it need no break.
[[noreturn]] void Fail(uint32_t code) { throw ProviderException(code); }

// A null name or an unset variable gives the empty string, which every caller treats as "not set";
// secure_getenv also yields null in secure-execution mode, so privileged processes ignore these
// variables.
std::string Env(const char* name) {
  if (name == nullptr) return {};
  const char* value = secure_getenv(name);
  return value != nullptr ? value : "";
}

// Only spaces and tabs are stripped: "  CN \t" becomes "CN"; a text of blanks alone becomes empty.
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The attribute names of X.500 name texts, as OpenSSL spells them.
std::string OpenSslField(const std::string& field) {
  std::string upper = field;
  // Attribute names match case-insensitively, so "s" and "S" both become "ST".
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  if (upper == "S") return "ST";
  if (upper == "E") return "emailAddress";
  if (upper == "STREET") return "street";
  if (upper == "G") return "GN";
  if (upper == "T") return "title";
  if (upper == "I") return "initials";
  if (upper == "SERIALNUMBER") return "serialNumber";
  // "oid.1.2.3" becomes "1.2.3", the dotted form OpenSSL reads as an object identifier; the prefix
  // is dropped in any case.
  if (upper.rfind("OID.", 0) == 0) return field.substr(4);
  // The short names OpenSSL already knows come back uppercased: "cn" becomes "CN".
  for (const char* known : {"CN", "O", "OU", "C", "L", "ST", "DC", "SN", "GN", "UID"}) {
    if (upper == known) return upper;
  }
  // Any other name is passed on as written; NameFromPairs fails when OpenSSL does not know it.
  return field;
}

// Splits an X.500 name text into (attribute, value) pairs in text order:
// components separated by "," or ";", values plain or in double quotes
// (with "" for a quote inside). Null when a component is not attr=value.
std::optional<std::vector<std::pair<std::string, std::string>>> SplitNameText(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> parts;
  size_t i = 0;
  while (i < text.size()) {
    // A component without "=" makes the whole text unreadable, so "CN=a,b" is rejected rather than
    // read with "b" ignored.
    const size_t equals = text.find('=', i);
    if (equals == std::string::npos) return std::nullopt;
    const std::string field = Trim(text.substr(i, equals - i));
    // A separator or quote in the attribute means the text was split wrongly, as in "a,b=c", so it
    // is refused.
    if (field.empty() || field.find_first_of(",;\"") != std::string::npos) return std::nullopt;
    size_t j = equals + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    std::string value;
    // Quoted value: CN="a ""b"", c" gives the value a "b", c, commas inside the quotes kept.
    if (j < text.size() && text[j] == '"') {
      for (++j;; ++j) {
        if (j >= text.size()) return std::nullopt;
        if (text[j] == '"') {
          if (j + 1 < text.size() && text[j + 1] == '"') {
            value += '"';
            ++j;
            continue;
          }
          ++j;
          break;
        }
        value += text[j];
      }
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
      // After the closing quote only blanks may come before the next separator; CN="a"b is
      // refused.
      if (j < text.size() && text[j] != ',' && text[j] != ';') return std::nullopt;
    } else {
      // An unquoted value runs to the next "," or ";", so "Doe\, John" stops at its comma and
      // leaves " John" without "="; NameFromText then tries the QuoteEscapedCommas reading.
      const size_t end = text.find_first_of(",;", j);
      value = Trim(text.substr(j, end == std::string::npos ? std::string::npos : end - j));
      if (value.find('"') != std::string::npos) return std::nullopt;
      j = end == std::string::npos ? text.size() : end;
    }
    parts.emplace_back(field, value);
    // Step past the separator; at the end of the text i equals its size and the loop ends.
    i = j < text.size() ? j + 1 : j;
    if (j < text.size() && Trim(text.substr(i)).empty()) return std::nullopt;  // a trailing separator
  }
  // An empty text never enters the loop and ends here.
  if (parts.empty()) return std::nullopt;
  return parts;
}

// The second reading of a text that did not convert: every value with an
// escaped comma ("\,") is put in double quotes right after its "=", the
// backslashes before its commas removed; the rest is copied unchanged.
std::string QuoteEscapedCommas(const std::string& text) {
  std::string out;
  size_t start = 0;
  // The "<=" lets a text that ends just after a comma still emit its empty last component.
  // Example: CN=Doe\, John,O=X becomes CN="Doe, John",O=X.
  while (start <= text.size()) {
    // The component runs to the next comma that is not escaped.
    size_t end = start;
    while (end < text.size() && !(text[end] == ',' && (end == 0 || text[end - 1] != '\\'))) ++end;
    std::string component = text.substr(start, end - start);
    const size_t equals = component.find('=');
    // Only components whose value holds "\," are rewritten; all others are copied unchanged.
    if (equals != std::string::npos && component.find("\\,", equals) != std::string::npos) {
      std::string value = component.substr(equals + 1);
      // Erasing the backslash leaves the comma at `at`, so the next search, starting there, cannot
      // match the same pair again.
      for (size_t at = value.find("\\,"); at != std::string::npos; at = value.find("\\,", at)) value.erase(at, 1);
      component = component.substr(0, equals + 1) + "\"" + Trim(value) + "\"";
    }
    out += component;
    // After the last component no separator is added.
    if (end >= text.size()) break;
    out += ',';
    start = end + 1;
  }
  return out;
}

// The text as a name, its first component last (the order in which names
// are displayed is the reverse of their encoding). Null when it does not
// convert.
X509_NAMEPtr NameFromPairs(const std::vector<std::pair<std::string, std::string>>& parts) {
  ICryptoApi* c = Crypto();
  X509_NAMEPtr name(c->X509_NAME_new());
  if (name == nullptr) return nullptr;
  // Added in reverse with location -1 (append), so "CN=a,O=b" encodes O first and CN last.
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    const std::string field = OpenSslField(part->first);
    // Values are taken as UTF-8; an unknown attribute name or an unacceptable value makes the
    // whole name fail.
    if (c->X509_NAME_add_entry_by_txt(name.get(), field.c_str(), MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(part->second.data()),
                                      static_cast<int>(part->second.size()), -1, 0) != 1) {
      // Clearing the queue keeps this failed conversion from showing up as the error of a later
      // OpenSSL call.
      c->ERR_clear_error();
      return nullptr;
    }
  }
  return name;
}

X509_NAMEPtr NameFromText(const char* subject) {
  // A null or empty subject gives no name, so FindBySubject returns null at once.
  if (subject == nullptr || *subject == '\0') return nullptr;
  // The plain reading comes first; the escaped-comma reading is tried only when it does not split
  // or does not convert.
  if (auto parts = SplitNameText(subject)) {
    if (X509_NAMEPtr name = NameFromPairs(*parts)) return name;
  }
  if (auto parts = SplitNameText(QuoteEscapedCommas(subject))) return NameFromPairs(*parts);
  return nullptr;
}

// Each walk reads the clock once, so all its certificates are judged against the same second.
int64_t Now() { return NowSeconds(); }

// A certificate's validity period; one that never holds when a time does
// not read.
std::pair<int64_t, int64_t> Validity(X509* cert) {
  const std::optional<int64_t> notBefore = EpochSeconds(Crypto()->X509_get0_notBefore(cert));
  const std::optional<int64_t> notAfter = EpochSeconds(Crypto()->X509_get0_notAfter(cert));
  // With notBefore at the maximum and notAfter at the minimum, notBefore <= now never holds, so
  // IsValidNow rejects the certificate unless includeExpired_ is set.
  if (!notBefore || !notAfter) return {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
  return {*notBefore, *notAfter};
}

// The raw SHA-1 bytes serve as the map key in Build; an empty string when the digest fails.
std::string Fingerprint(X509* x509) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (Crypto()->X509_digest(x509, Crypto()->EVP_sha1(), digest, &length) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// The trust purposes an anchor may be rejected for, with the purpose
// object each one names in trust settings.
struct TrustPurpose {
  int trust;
  int nid;
};
// The position of each entry is its bit in the masks of RejectedPurposes, WithRejections and
// Build: the SSL client purpose is bit 0, time stamping bit 6.
constexpr TrustPurpose kTrustPurposes[] = {
    {X509_TRUST_SSL_CLIENT, NID_client_auth},  {X509_TRUST_SSL_SERVER, NID_server_auth},
    {X509_TRUST_EMAIL, NID_email_protect},     {X509_TRUST_OBJECT_SIGN, NID_code_sign},
    {X509_TRUST_OCSP_SIGN, NID_OCSP_sign},     {X509_TRUST_OCSP_REQUEST, NID_ad_OCSP},
    {X509_TRUST_TSA, NID_time_stamp},
};

// Bit i set: the certificate's trust settings reject kTrustPurposes[i]
// (a rejection, or a list of trusted purposes that leaves it out).
uint32_t RejectedPurposes(X509* cert) {
  uint32_t rejected = 0;
  for (size_t i = 0; i < std::size(kTrustPurposes); ++i) {
    // X509_check_trust with flags 0 reports X509_TRUST_REJECTED when the settings reject the
    // purpose or trust only other purposes.
    if (Crypto()->X509_check_trust(cert, kTrustPurposes[i].trust, 0) == X509_TRUST_REJECTED) rejected |= 1u << i;
  }
  return rejected;
}

// A copy of the certificate without trust settings but these rejections;
// null when it cannot be made.
X509Ptr WithRejections(X509* cert, uint32_t rejected) {
  ICryptoApi* c = Crypto();
  X509Ptr copy(c->X509_dup(cert));
  if (copy == nullptr) return nullptr;
  for (size_t i = 0; i < std::size(kTrustPurposes); ++i) {
    if ((rejected & (1u << i)) == 0) continue;
    const ASN1_OBJECT* purpose = c->OBJ_nid2obj(kTrustPurposes[i].nid);
    // A single failed rejection drops the whole copy, so Build never hands out a root that rejects
    // fewer purposes than asked.
    if (purpose == nullptr || c->X509_add1_reject_object(copy.get(), purpose) != 1) return nullptr;
  }
  // The copy must say what was asked: a copy that kept other settings of
  // the original would not.
  if (RejectedPurposes(copy.get()) != rejected) return nullptr;
  return copy;
}

// Partial chains seen by the chain callback of the current thread.
thread_local bool tlPartialChain = false;

int ChainCallback(int ok, X509_STORE_CTX* ctx) {
  if (ok == 0) {
    const int error = Crypto()->X509_STORE_CTX_get_error(ctx);
    // Only a missing issuer marks the chain as partial.
    if (error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT || error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY) {
      tlPartialChain = true;
    }
  }
  // Every other finding (an expired or untrusted root, a bad signature)
  // still gives the chain as built.
  return 1;
}

}  // namespace

// --- construction and sources ----------------------------------------------

MSProvider::MSProvider(const char* identityStore, const char* intermediateStore, const char* anchorStore,
                       bool includeExpired, const Logger* logger)
    : logger_(logger),
      includeExpired_(includeExpired),
      hasStore_{anchorStore != nullptr, intermediateStore != nullptr, identityStore != nullptr} {}

// Members are destroyed in reverse order of declaration, so sources_ goes before hub_, which its
// sources' watches need.
MSProvider::~MSProvider() = default;

std::string MSProvider::SystemStoreRoot() {
  std::string root = Env("NVX_SYSTEM_STORE");
  if (!root.empty()) return root;
  const std::string data = Env("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored: "/d" gives "/d/nvx-pki/system", "d" falls back to HOME.
  if (!data.empty() && data[0] == '/') return data + "/nvx-pki/system";
  const std::string home = Env("HOME");
  // Empty when neither variable is set; WantedSources then leaves out every folder of the
  // system-store root.
  return home.empty() ? std::string() : home + "/.local/share/nvx-pki/system";
}

std::vector<std::string> MSProvider::TrustBundleFiles() {
  ICryptoApi* c = Crypto();
  // The variable OpenSSL names (SSL_CERT_FILE) wins over its compiled-in default; at most one file
  // results.
  std::string file = Env(c->X509_get_default_cert_file_env());
  if (file.empty() && c->X509_get_default_cert_file() != nullptr) file = c->X509_get_default_cert_file();
  if (file.empty()) return {};
  return {file};
}

std::vector<std::string> MSProvider::TrustHashedFolders() {
  ICryptoApi* c = Crypto();
  std::string list = Env(c->X509_get_default_cert_dir_env());
  if (list.empty() && c->X509_get_default_cert_dir() != nullptr) list = c->X509_get_default_cert_dir();
  std::vector<std::string> folders;
  size_t start = 0;
  // Entries are separated by ':' and empty ones skipped: "/a::/b" gives "/a" and "/b". The "<="
  // together with the min() makes the last entry end at the text's size.
  while (start <= list.size()) {
    const size_t end = std::min(list.find(':', start), list.size());
    if (end > start) folders.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return folders;
}

// The order counts: Current compares sources by position, and Build keeps the first copy of a
// root, so the bundle file wins over the hashed folders, which win over ROOT/.
std::vector<std::pair<std::string, SourceKind>> MSProvider::WantedSources(Store store) const {
  std::vector<std::pair<std::string, SourceKind>> wanted;
  // A store constructed with a null name has no sources; its snapshot is built once and stays
  // empty.
  if (!hasStore_[static_cast<int>(store)]) return wanted;
  const std::string root = SystemStoreRoot();
  switch (store) {
    case Store::kRoot:
      for (const std::string& file : TrustBundleFiles()) wanted.emplace_back(file, SourceKind::kFile);
      for (const std::string& folder : TrustHashedFolders()) wanted.emplace_back(folder, SourceKind::kHashedFolder);
      if (!root.empty()) wanted.emplace_back(root + "/ROOT", SourceKind::kFolder);
      break;
    case Store::kCa:
      if (!root.empty()) wanted.emplace_back(root + "/CA", SourceKind::kFolder);
      break;
    case Store::kMy:
      if (!root.empty()) wanted.emplace_back(root + "/MY", SourceKind::kFolder);
      break;
  }
  return wanted;
}

// Callers hold mutex_. A changed source list replaces every SystemSource, dropping their parsed
// contents; only kMy sources are created with the third flag set.
std::shared_ptr<const SystemSnapshot> MSProvider::Current(Store store) {
  Sources& sources = sources_[static_cast<int>(store)];
  const auto wanted = WantedSources(store);
  bool changed = sources.snapshot == nullptr || wanted.size() != sources.list.size();
  for (size_t i = 0; !changed && i < wanted.size(); ++i) {
    changed = sources.list[i]->Path() != wanted[i].first || sources.list[i]->Kind() != wanted[i].second;
  }
  if (changed) {
    sources.list.clear();
    for (const auto& [path, kind] : wanted) {
      sources.list.push_back(std::make_unique<SystemSource>(path, kind, store == Store::kMy));
    }
  }
  // One read tells every source whether its watches saw anything.
  hub_.Drain();
  for (const auto& source : sources.list) {
    if (source->Refresh(logger_, hub_)) changed = true;
  }
  // When nothing changed the same snapshot object comes back, so references and shared anchors
  // keep pointing at the same parsed objects.
  if (changed) sources.snapshot = Build(store, sources);
  return sources.snapshot;
}

std::shared_ptr<const SystemSnapshot> MSProvider::Build(Store store, const Sources& sources) const {
  auto snapshot = std::make_shared<SystemSnapshot>();
  snapshot->store = store;
  // Fingerprint to index in snapshot->certs, for roots only; for roots `rejected` runs parallel to
  // certs.
  std::unordered_map<std::string, size_t> seen;  // a big bundle stays linear
  // Per anchor, the purposes some copy of it rejects.
  std::vector<uint32_t> rejected;
  for (const auto& source : sources.list) {
    for (const auto& file : source->Files()) {
      const size_t fileIndex = snapshot->files.size();
      // Roots keep no files; their fileOf entries are not read anywhere in this file.
      if (store != Store::kRoot) snapshot->files.push_back(file);
      for (const X509Ptr& cert : file->certs) {
        if (store == Store::kRoot) {
          // The bundle and the hashed folder usually hold the same roots;
          // the rejections of every copy apply to the one kept.
          const auto [known, added] = seen.emplace(Fingerprint(cert.get()), snapshot->certs.size());
          if (!added) {
            rejected[known->second] |= RejectedPurposes(cert.get());
            continue;
          }
          rejected.push_back(RejectedPurposes(cert.get()));
        }
        // When sharing fails for a root, the entries pushed for it are undone, so rejected, certs
        // and the fingerprint map stay in step.
        if (X509Ptr shared = ShareX509(cert.get())) {
          snapshot->validity.emplace_back(Validity(shared.get()));
          snapshot->certs.push_back(std::move(shared));
          snapshot->fileOf.push_back(fileIndex);
        } else if (store == Store::kRoot) {
          rejected.pop_back();
          seen.erase(Fingerprint(cert.get()));
        }
      }
    }
  }
  // Walking backwards lets an erase at i leave the indices still to be visited unchanged.
  for (size_t i = rejected.size(); i-- > 0;) {
    // A root whose own settings already reject exactly the merged purposes is kept as it is.
    if (rejected[i] == RejectedPurposes(snapshot->certs[i].get())) continue;
    // Another copy rejects more: the anchor is handed out with every
    // purpose any copy rejects rejected, or not at all.
    if (X509Ptr merged = WithRejections(snapshot->certs[i].get(), rejected[i])) {
      snapshot->certs[i] = std::move(merged);
      continue;
    }
    // A root that cannot carry the merged rejections is removed from all three parallel vectors.
    snapshot->certs.erase(snapshot->certs.begin() + static_cast<std::ptrdiff_t>(i));
    snapshot->validity.erase(snapshot->validity.begin() + static_cast<std::ptrdiff_t>(i));
    snapshot->fileOf.erase(snapshot->fileOf.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return snapshot;
}

uint64_t MSProvider::KeyProbes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keyProbes_;
}

uint64_t MSProvider::SourceReads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Summed under the lock, since Current may replace the source lists.
  uint64_t reads = 0;
  for (const Sources& sources : sources_) {
    for (const auto& source : sources.list) reads += source->Reads();
  }
  return reads;
}

// --- certificates ----------------------------------------------------------

// From the second of notBefore through the second of notAfter: a
// certificate issued this second is valid already.
bool MSProvider::IsValidNow(const SystemSnapshot& snapshot, size_t index, int64_t now) const {
  // Both ends are inclusive: with notAfter 100, a certificate is valid at second 100 and not at
  // 101.
  if (includeExpired_) return true;
  const auto& [notBefore, notAfter] = snapshot.validity[index];
  return notBefore <= now && now <= notAfter;
}

CertRef* MSProvider::NextMatching(Store store, CertRef* prev,
                                  const std::function<bool(const SystemSnapshot&, size_t)>& matches) {
  std::shared_ptr<const SystemSnapshot> snapshot;
  size_t index = 0;
  // A reference of another type or from another store starts a fresh walk at the current snapshot.
  const auto* last = dynamic_cast<const MsCertRef*>(prev);
  if (last != nullptr && last->Snapshot()->store == store) {
    snapshot = last->Snapshot();
    index = last->Index() + 1;
  } else {
    // The lock covers only Current; the snapshot is immutable, so the scan below runs without it.
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot = Current(store);
  }
  for (; index < snapshot->certs.size(); ++index) {
    // The caller owns the new reference; prev is neither freed nor changed.
    if (matches(*snapshot, index)) return new MsCertRef(snapshot, index);
  }
  return nullptr;
}

CertRef* MSProvider::NextCert(Store store, CertRef* prev) {
  const int64_t now = Now();
  return NextMatching(store, prev, [&](const SystemSnapshot& snapshot, size_t index) {
    return IsValidNow(snapshot, index, now);
  });
}

CertRef* MSProvider::nextTrustAnchor(CertRef* prev) { return NextCert(Store::kRoot, prev); }
CertRef* MSProvider::nextIntermediate(CertRef* prev) { return NextCert(Store::kCa, prev); }

CertRef* MSProvider::FindBySubject(Store store, const char* subject, CertRef* prev) {
  // The subject is parsed once per call; unlike NextCert, no validity filter applies to these
  // matches.
  const X509_NAMEPtr name = NameFromText(subject);
  if (name == nullptr) return nullptr;
  ICryptoApi* c = Crypto();
  return NextMatching(store, prev, [&](const SystemSnapshot& snapshot, size_t index) {
    // X509_NAME_cmp returns 0 for names OpenSSL considers equal.
    return c->X509_NAME_cmp(c->X509_get_subject_name(snapshot.certs[index].get()), name.get()) == 0;
  });
}

CertRef* MSProvider::findTrustAnchor(const char* subject, CertRef* prev) {
  return FindBySubject(Store::kRoot, subject, prev);
}
CertRef* MSProvider::findIntermediate(const char* subject, CertRef* prev) {
  return FindBySubject(Store::kCa, subject, prev);
}

int MSProvider::ShareTrustAnchors(std::vector<X509Ptr>& out) {
  std::shared_ptr<const SystemSnapshot> snapshot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lock is released before the scan, which reads only the immutable snapshot.
    snapshot = Current(Store::kRoot);
  }
  int count = 0;
  const int64_t now = Now();
  for (size_t i = 0; i < snapshot->certs.size(); ++i) {
    if (!IsValidNow(*snapshot, i, now)) continue;
    // A root that cannot be shared is skipped and not counted.
    if (X509Ptr shared = ShareX509(snapshot->certs[i].get())) {
      out.push_back(std::move(shared));
      ++count;
    }
  }
  return count;
}

// --- CRLs --------------------------------------------------------------------

CrlRef* MSProvider::nextCrl(CrlRef* prev) {
  std::shared_ptr<const SystemSnapshot> snapshot;
  size_t file = 0, item = 0;
  // A CRL reference resumes in its own snapshot at the next item; the loop resets item to 0 for
  // each following file.
  if (const auto* last = dynamic_cast<const MsCrlRef*>(prev)) {
    snapshot = last->Snapshot();
    file = last->File();
    item = last->Item() + 1;
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot = Current(Store::kCa);
  }
  for (; file < snapshot->files.size(); ++file, item = 0) {
    const ParsedFile& parsed = *snapshot->files[file];
    for (; item < parsed.crls.size(); ++item) {
      const CrlItem& crl = parsed.crls[item];
      if (crl.crl != nullptr) return new MsCrlRef(snapshot, file, item);
      // A CRL that did not load has neither a version nor an issuer to show.
      if (logger_ != nullptr) logger_->Log("%s%s in MS Store CRL version %lu, issuer: %s", kArea, crl.error.c_str(), 0UL, "");
    }
  }
  return nullptr;
}

CrlRef* MSProvider::findCrl(const char* issuer, CrlRef* prev) {
  if (issuer == nullptr) return nullptr;
  // Keeps the reference last produced here alive while nextCrl reads it as cursor; each earlier
  // one is freed on reassignment, while prev stays the caller's.
  std::unique_ptr<CrlRef> passed;
  CrlRef* cursor = prev;
  for (;;) {
    std::unique_ptr<CrlRef> next(nextCrl(cursor));
    if (next == nullptr) return nullptr;
    const NVX::Crl crl = next->getCrl();
    // The issuer text must equal the display form or the compare form exactly.
    if (crl.GetIssuer(NVX::kNameDisplay) == issuer || crl.GetIssuer(NVX::kNameCompare) == issuer) {
      return next.release();
    }
    passed = std::move(next);
    cursor = passed.get();
  }
}

// --- identities --------------------------------------------------------------

EVP_PKEYPtr MSProvider::MsIdentityRef::FindKey() const {
  ICryptoApi* c = Crypto();
  // Only keys parsed from the same file as the certificate are tried.
  const ParsedFile& file = *snapshot_->files[snapshot_->fileOf[index_]];
  for (const EVP_PKEYPtr& key : file.keys) {
    // X509_check_private_key fails for keys of another certificate; the up_ref gives the returned
    // pointer its own reference, so the parsed file keeps the one it holds.
    if (c->X509_check_private_key(Certificate(), key.get()) == 1 && c->EVP_PKEY_up_ref(key.get()) == 1) {
      c->ERR_clear_error();
      return EVP_PKEYPtr(key.get());
    }
  }
  // Failed matches leave entries on the error queue, cleared here.
  c->ERR_clear_error();
  return nullptr;
}

bool MSProvider::HasKey(const MsIdentityRef& candidate) {
  const NVX::Cert cert(candidate.Certificate());
  // The cache key is display subject, display issuer and serial; a certificate with the same three
  // answers from the first probe.
  KeyCacheEntry entry{cert.GetSubject(NVX::kNameDisplay), cert.GetIssuer(NVX::kNameDisplay), cert.GetSerialNum(),
                      false};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const KeyCacheEntry& known : keyCache_) {
      if (known.subject == entry.subject && known.issuer == entry.issuer && known.serial == entry.serial) {
        return known.hasKey;
      }
    }
  }
  // The probe runs without the lock, so key matching does not block other walks.
  entry.hasKey = candidate.FindKey() != nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  ++keyProbes_;
  keyCache_.push_back(std::move(entry));
  return keyCache_.back().hasKey;
}

IdentityRef* MSProvider::nextIdentity(IdentityRef* prev) {
  std::shared_ptr<const SystemSnapshot> snapshot;
  size_t index = 0;
  if (const auto* last = dynamic_cast<const MsIdentityRef*>(prev)) {
    snapshot = last->Snapshot();
    index = last->Index() + 1;
  } else {
    // A new walk sees the folder as it is now.
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot = Current(Store::kMy);
  }
  const int64_t now = Now();
  for (; index < snapshot->certs.size(); ++index) {
    X509* x509 = snapshot->certs[index].get();
    if (!IsValidNow(*snapshot, index, now)) continue;
    const NVX::Cert cert(x509);
    const uint32_t eku = cert.GetExtKeyUsage();
    const uint32_t ku = cert.GetKeyUsage();
    // A present extended key usage without the client authentication bit excludes the certificate.
    if (eku != kAbsent && (eku & kEkuClientAuth) == 0) continue;
    if (ku != kAbsent && (ku & kKuDigitalSignature) == 0) continue;
    auto candidate = std::make_unique<MsIdentityRef>(logger_, snapshot, index);
    // Candidates without a key are freed by the unique_ptr; only a keyed one is released to the
    // caller.
    if (HasKey(*candidate)) return candidate.release();
  }
  return nullptr;
}

NVX::Bytes MSProvider::MsIdentityRef::signData(const unsigned char* data, uint32_t length, uint32_t hashId,
                                               uint32_t padding, IPKIPasswordCallback*) {
  ICryptoApi* c = Crypto();
  CVProvider::ValidateParams(logger_, Certificate(), hashId);
  SignInput input;
  input.data = data;
  input.length = length;
  input.hashId = hashId;
  input.padding = padding;
  switch (hashId) {
    // Id 5 is signed as the bytes stand, with no digest named.
    case 5: input.prehashed = true; break;
    // Id 6 is a finished digest signed as SHA-1, so an RSA signature names SHA-1 in its
    // DigestInfo.
    case 6: input.prehashed = true; input.digest = c->EVP_sha1(); break;
    // Refused here although DigestOfHashId maps id 11.
    case 11: Fail(21);  // no SHA-224 in this store
    default:
      input.digest = DigestOfHashId(hashId);
      if (input.digest == nullptr) Fail(21);
  }

  // The key is looked up again; HasKey's cached answer is not used for signing.
  EVP_PKEYPtr key = FindKey();
  if (key == nullptr) {
    if (logger_ != nullptr) {
      logger_->Log("%sCryptAcquireCertificatePrivateKey: error (0x%08x) Keyset does not exist", kArea, kNoKeyError);
    }
    Fail(12);
  }
  const int keyType = c->EVP_PKEY_get_base_id(key.get());
  if (keyType == EVP_PKEY_EC) {
    if (logger_ != nullptr) logger_->Log("%sUsing NCrypt library for the signature.", kArea);
    // EC keys refuse id 5 here, after the log line above.
    if (hashId == 5) {
      if (logger_ != nullptr) logger_->Log("%sUnsupported hash algorithm with NCrypt key spec", kArea);
      Fail(11);
    }
  } else if (logger_ != nullptr) {
    logger_->Log("%sUsing CAPI1 HCrypt Provider for the signature.", kArea);
  }
  // A finished digest must have its algorithm's length; the MD5 and SHA-1
  // pair of id 5 is an RSA signature without algorithm name.
  if (hashId == 5 && (keyType != EVP_PKEY_RSA || length != kMd5Sha1Length)) Fail(11);
  if (hashId == 6 && length != kSha1Length) Fail(11);
  return SignWithKey(logger_, kArea, key.get(), input);
}

// --- chains ------------------------------------------------------------------

uint32_t MSProvider::CollectChain(X509* cert, NVX::Cert*** chain, const char* operation) {
  // Nulled first so the caller sees null on every early return.
  if (chain != nullptr) *chain = nullptr;
  if (cert == nullptr) {
    if (logger_ != nullptr) logger_->Log("%s%s: Cert reference is NULL.", kArea, operation);
    return 0;
  }
  std::shared_ptr<const SystemSnapshot> roots, intermediates;
  {
    // One lock covers all three refreshes.
    std::lock_guard<std::mutex> lock(mutex_);
    Current(Store::kMy);  // the identity store is read afresh for every chain
    roots = Current(Store::kRoot);
    intermediates = Current(Store::kCa);
  }
  ICryptoApi* c = Crypto();
  X509_STOREPtr store(c->X509_STORE_new());
  X509StackPtr untrusted(c->stack_X509_new_null());
  X509_STORE_CTXPtr ctx(c->X509_STORE_CTX_new());
  if (store == nullptr || untrusted == nullptr || ctx == nullptr) return 0;
  std::vector<X509*> anchors;
  anchors.reserve(roots->certs.size());
  for (const X509Ptr& root : roots->certs) anchors.push_back(root.get());
  AddTrustAnchors(store.get(), anchors);
  for (const X509Ptr& intermediate : intermediates->certs) {
    if (X509Ptr shared = ShareX509(intermediate.get())) {
      // The stack takes the reference only when the push succeeds; otherwise `shared` frees it.
      if (c->stack_X509_push(untrusted.get(), shared.get()) > 0) shared.release();
    }
  }
  if (c->X509_STORE_CTX_init(ctx.get(), store.get(), cert, untrusted.get()) != 1) {
    c->ERR_clear_error();
    return 0;
  }
  c->X509_STORE_CTX_set_verify_cb(ctx.get(), ChainCallback);
  // Reset before verifying; the result of X509_verify_cert is ignored, because the callback
  // accepts every finding and the chain is read from the context.
  tlPartialChain = false;
  c->X509_verify_cert(ctx.get());
  c->ERR_clear_error();
  const bool partial = tlPartialChain;
  // Reset again so the next chain on this thread starts clean.
  tlPartialChain = false;
  if (partial) {
    if (logger_ != nullptr) logger_->Log("%sgetSystemCertChains could not retrieve the complete chain.", kArea);
    return 0;
  }
  STACK_OF(X509)* built = c->X509_STORE_CTX_get0_chain(ctx.get());
  const int count = built != nullptr ? c->stack_X509_num(built) : 0;
  // A null `chain` still gets the count: three certificates return 3 and nothing is allocated.
  if (count <= 0 || chain == nullptr) return count > 0 ? static_cast<uint32_t>(count) : 0;
  // The caller owns the array and every certificate in it.
  auto array = std::make_unique<NVX::Cert*[]>(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    X509* element = c->stack_X509_value(built, i);
    array[static_cast<size_t>(i)] = element != nullptr ? std::make_unique<NVX::Cert>(element).release() : nullptr;
  }
  *chain = array.release();
  return static_cast<uint32_t>(count);
}

uint32_t MSProvider::getSystemCertChains(const unsigned char* der, uint32_t length, NVX::Cert*** chain) {
  X509Ptr cert;
  if (der != nullptr && length != 0) {
    const unsigned char* cursor = der;
    // d2i_X509 advances `cursor`, not `der`; bytes that do not parse leave cert null, and
    // CollectChain then logs a null reference and returns 0.
    cert.reset(Crypto()->d2i_X509(nullptr, &cursor, static_cast<long>(length)));
    if (cert == nullptr) Crypto()->ERR_clear_error();
  }
  return CollectChain(cert.get(), chain, "getSystemCertChains");
}

uint32_t MSProvider::getCertChains(IdentityRef* identity, NVX::Cert*** chain) {
  if (chain != nullptr) *chain = nullptr;
  if (identity == nullptr) {
    if (logger_ != nullptr) logger_->Log("%sgetCertChains: Cert reference is NULL.", kArea);
    return 0;
  }
  const auto* own = dynamic_cast<const MsIdentityRef*>(identity);
  // An identity of another provider yields 0 without a log line.
  if (own == nullptr) return 0;
  return CollectChain(own->Certificate(), chain, "getSystemCertChains");
}

}  // namespace pki::stores
