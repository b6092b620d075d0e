// Shared pieces of the store commands (pkitool identities, pkitool trust):
// option parsing, the settings folder, the store manager session, texts for
// status codes and JSON output.
#ifndef PKITOOL_STORE_TOOL_H
#define PKITOOL_STORE_TOOL_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "nvx/cert.h"
#include "pki/user_certificates.h"

namespace pkitool {

struct StoreOptions {
  bool help = false;
  bool json = false;
  bool all = false;
  bool noPassword = false;
  std::optional<std::string> passwordFile;
  std::optional<std::string> keyPasswordFile;
  std::optional<std::string> keyFile;
  std::vector<std::string> positional;
};

// Which options a verb accepts besides --help and the common options.
enum OptionFlags : uint32_t {
  kOptJson = 0x1,
  kOptAll = 0x2,
  kOptPasswordFile = 0x4,
  kOptKeyPasswordFile = 0x8,
  kOptKeyFile = 0x10,
  kOptNoPassword = 0x20,
};

// Parses the arguments after the verb. False (after a message on stderr
// naming `command`) on an unknown option or an option without its value.
bool ParseStoreOptions(const char* command, int argc, char** argv, uint32_t allowed, StoreOptions& options);

// The path the library gives file `name` in `folder`.
std::string StoreFilePath(const std::string& folder, const char* name);

// One reference on the process's store manager over a settings folder,
// released when the object goes.
class StoreSession {
 public:
  explicit StoreSession(const std::string& folder);
  ~StoreSession();
  StoreSession(const StoreSession&) = delete;
  StoreSession& operator=(const StoreSession&) = delete;

  // Null when the store manager or its own store is not available.
  MutableX509Provider* OwnStore() const;

 private:
  bool logging_;  // the library's log goes to stderr (--verbose)
  PkiStoreManager* manager_;
};

// Why the store file `path` cannot be used, for a message after the
// library refused it with PKI_STATUS_STORE_UNREADABLE: the system's reason
// when it cannot be opened, a file others could have written, or a file
// that does not parse. Empty when the file is missing.
std::string StoreFileProblem(const std::string& path);

// Prints "pkitool <command>: <path>: <what went wrong>" for a failed store
// call; a store that cannot be read is explained by StoreFileProblem.
// Returns the exit status: 2 for a store that cannot be read, else 1.
int ReportStoreFailure(const char* command, const std::string& path, uint32_t status);

// Warns on stderr when the key store `path` can be read by group or others.
void WarnReadableKeyStore(const std::string& path);

// A short text for a status code of the library.
std::string StatusText(uint32_t status);

std::string JsonString(std::string_view text);

// The facts that the list commands print about one certificate.
struct CertFacts {
  std::string subject;      // display form of the whole subject
  std::string subjectName;  // its simple name
  std::string issuer;
  std::string issuerName;
  std::string keyType;      // "RSA", "DSA", "EC" or "other"
  int keyBits = 0;
  std::string serial;
  std::string notAfter;     // "YYYY-MM-DDTHH:MM:SSZ", empty when unreadable
  bool expired = false;
  std::string fingerprint;  // SHA-1, 40 upper-case hexadecimal digits
};
CertFacts DescribeCert(const NVX::Cert& cert);

// The JSON members of `facts` (without braces), for an object that the
// caller completes.
std::string CertFactsJson(const CertFacts& facts);

// Text for IUserCertificate::GetKeyType: "RSA", "DSA", "EC" or "other".
const char* KeyTypeName(uint32_t type);

// Text for IUserCertificate::GetUsage.
const char* UsageName(uint32_t usage);

// True when `text` is a SHA-1 or SHA-256 fingerprint (40 or 64 hexadecimal
// digits, optionally in pairs separated by ":"); `out` receives the
// upper-case digits.
bool ParseFingerprint(std::string_view text, std::string& out);

// The certificate's SHA-256 fingerprint, 64 upper-case hexadecimal digits.
std::string Sha256Fingerprint(const NVX::Cert& cert);

// True when the fingerprint (from ParseFingerprint) is the certificate's
// SHA-1 or SHA-256 fingerprint.
bool FingerprintMatches(const NVX::Cert& cert, const std::string& fingerprint);

// True when `wanted` names the certificate's subject in one of the forms
// people copy it from: as the list commands print it ("CN=Root, O=Example"),
// as "openssl x509 -subject" prints it ("subject=O = Example, CN = Root",
// with or without "subject="), in RFC 2253 order ("CN=Root,O=Example") or
// in the slash form ("/O=Example/CN=Root").
bool SubjectMatches(const NVX::Cert& cert, std::string_view wanted);

// A store's certificate named by a subject or a fingerprint: the indexes of
// `certs` that match `wanted`.
std::vector<size_t> MatchCertificates(const std::vector<NVX::Cert>& certs, const std::string& wanted);

}  // namespace pkitool

#endif
