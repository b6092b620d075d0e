// pkitool identities list|import|remove over the own identity store
// ("identity_store.p12") of a settings folder.
//
// The tool opens the store manager over the folder, as a host application
// does, lists and finds identities with the user-certificate functions
// (PKI_GetUserCertificateList, PKI_FindUserCertificate) and changes the
// store through the store manager's own store.
#include "identities_command.h"

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cert_input.h"
#include "nvx/text.h"
#include "password.h"
#include "pki/pki.h"
#include "pki/providers.h"
#include "pki/user_certificates.h"
#include "store_tool.h"
#include "tool_support.h"

namespace pkitool {

namespace {

// Joined to the settings folder by StoreFilePath in each verb.
constexpr char kIdentityStoreFile[] = "identity_store.p12";

// Deleters so the unique_ptr aliases below release lists and certificates through the library's
// own delete functions.
struct ListFree {
  void operator()(IUserCertificateList* list) const { PKI_DeleteUserCertificateList(list); }
};
struct CertFree {
  void operator()(IUserCertificate* cert) const { PKI_DeleteUserCertificate(cert); }
};
using UserCertList = std::unique_ptr<IUserCertificateList, ListFree>;
using UserCert = std::unique_ptr<IUserCertificate, CertFree>;

// The identities of the stores named by `storeFlags` (PKI_STORE_...), each
// store in its order. 1 on success, else the library's status.
uint32_t StoreIdentities(uint32_t storeFlags, UserCertList& out) {
  IUserCertificateList* raw = nullptr;
  const uint32_t status = PKI_GetUserCertificateList(storeFlags, &raw);
  // out takes whatever the library returned, even on failure. Callers check both the status and
  // that the list is non-null.
  out.reset(raw);
  return status;
}

// Calls `visit` with each identity reference of the store until it returns
// true. Store failures are thrown as the provider throws them.
template <class Visit>
void ForEachIdentity(MutableX509Provider* store, Visit visit) {
  // nullptr asks for the first reference; each later one is asked for from its predecessor.
  std::unique_ptr<IdentityRef> ref(store->nextIdentity(nullptr));
  while (ref != nullptr) {
    // Returning true stops the walk. Remove relies on this: it removes the current reference and
    // returns true, so nextIdentity is never called with a removed reference.
    if (visit(ref.get())) return;
    // The argument is evaluated before reset, so the old reference is still alive while the store
    // looks for its successor.
    ref.reset(store->nextIdentity(ref.get()));
  }
}

// Answers every password request with none, noting that one came.
class PasswordProbe final : public IPKIPasswordCallback {
 public:
  void LoginStarted(IPKIDlgCancel*) override {}
  void LoginEnded() override {}
  // Writes nothing into the buffer and returns 0; only the fact that it was called matters.
  uint32_t GetPassword(uint32_t, const char*, char*, uint32_t*) override {
    asked_ = true;
    return 0;
  }
  bool Asked() const { return asked_; }

 private:
  bool asked_ = false;
};

// Whether the identity's key is kept under a password: the key is opened
// (by signing one byte) with a callback that only notes being asked.
bool NeedsPassword(IdentityRef* identity) {
  // A fresh probe for each identity, so one key's request does not mark another's.
  PasswordProbe probe;
  static const unsigned char kByte[1] = {0};
  try {
    // The signature itself is thrown away; only whether a password was asked for is kept.
    identity->signData(kByte, sizeof kByte, 7, 0, &probe);
  } catch (const std::exception&) {
    // A key that cannot be opened without an answer says so by asking.
  }
  // A key that fails for another reason without asking counts as needing no password.
  return probe.Asked();
}

// The SHA-1 fingerprints of the store's identities whose keys need a password.
std::set<std::string> KeysUnderPassword(MutableX509Provider* store) {
  // Only the own store is probed. Identities of the system and token stores therefore show "none"
  // unless the same certificate is also in the own store.
  std::set<std::string> prints;
  if (store == nullptr) return prints;
  try {
    // The visitor always returns false, so every identity is probed.
    ForEachIdentity(store, [&](IdentityRef* ref) {
      if (NeedsPassword(ref)) prints.insert(ref->getCert().GetDigest());
      return false;
    });
  } catch (const std::exception&) {
    // The list below reports a store that cannot be read.
  }
  // After a failure mid-walk, the set holds the fingerprints found up to that point.
  return prints;
}

// Printed on "identities list --help".
const char kListUsage[] =
    "usage: pkitool identities list [--settings DIR] [--json]\n"
    "\n"
    "Lists the identities (certificates with their private keys) of every\n"
    "store: the system store ($NVX_SYSTEM_STORE/MY), the own store in the\n"
    "settings folder (identity_store.p12) and the token stores its configuration\n"
    "names: label,\n"
    "store, subject, issuer, key type, usage, whether the key needs a password,\n"
    "serial number, expiry and SHA-1 fingerprint. The label is the text a host\n"
    "application keeps to find the identity again.\n";

const char kImportUsage[] =
    "usage: pkitool identities import FILE [--key KEYFILE] [--password-file PWFILE]\n"
    "                                 [--key-password-file PWFILE | --no-password]\n"
    "                                 [--settings DIR]\n"
    "\n"
    "Adds identities to the own store. FILE (\"-\": standard input) is one of:\n"
    "  - a PKCS#12 file (every certificate that comes with its private key is\n"
    "    imported; the file's further certificates are not);\n"
    "  - a PEM file with a certificate and its private key (or the key in\n"
    "    --key KEYFILE);\n"
    "  - a DER certificate, with its private key in --key KEYFILE (DER or PEM).\n"
    "\n"
    "  --password-file PWFILE      the password that opens FILE (or an encrypted\n"
    "                              key), first line of PWFILE; without it the\n"
    "                              password is asked on the terminal when needed\n"
    "  --key-password-file PWFILE  the password the key is stored under in the\n"
    "                              own store (default: the password that opened\n"
    "                              FILE or the key, none for a key that came\n"
    "                              without one)\n"
    "  --no-password               store the key without a password, even when it\n"
    "                              came protected by one\n"
    "\n"
    "An identity that is already in the store is left as it is.\n";

const char kRemoveUsage[] =
    "usage: pkitool identities remove LABEL|SUBJECT|FINGERPRINT [--settings DIR]\n"
    "\n"
    "Removes an identity from the own store, named by its label (as\n"
    "'pkitool identities list' prints it, \"CorvaneCert:<name>#SHA1_HASH:<key\n"
    "hash>\"), by its certificate's SHA-1 or SHA-256 fingerprint, or by its\n"
    "subject (in the forms 'pkitool trust remove' takes). A subject that names\n"
    "several identities removes nothing (exit status 2) and lists them.\n";

// Printed on standard output for help, and on standard error when the verb is missing or unknown.
const char kIdentitiesUsage[] =
    "usage: pkitool identities <list|import|remove> [options]\n"
    "\n"
    "  list              print the identities of every store\n"
    "  import FILE       add identities from a PKCS#12, PEM or DER file\n"
    "  remove LABEL      remove an identity\n"
    "\n"
    "Common options:\n"
    "  --settings DIR    the settings folder holding identity_store.p12 (default:\n"
    "                    the user's, ~/.pki); a folder\n"
    "                    given must exist\n"
    "  --quiet, -q       leave out notes on stderr\n"
    "  --verbose, -v     show the library's log on stderr\n"
    "\n"
    "Run 'pkitool identities <verb> --help' for details.\n";

// Lists the system, own and token stores together, in text or JSON, without creating the settings
// folder.
int List(int argc, char** argv) {
  StoreOptions options;
  if (!ParseStoreOptions("identities list", argc, argv, kOptJson, options)) return kExitUsage;
  if (options.help) {
    std::fputs(kListUsage, stdout);
    return kExitOk;
  }
  if (!options.positional.empty()) {
    std::fprintf(stderr, "pkitool identities list: unexpected argument '%s'\n", options.positional[0].c_str());
    return kExitUsage;
  }
  std::string folder, folderError;
  if (!SettingsFolder(false, folder, folderError)) {
    std::fprintf(stderr, "pkitool identities list: %s\n", folderError.c_str());
    return kExitUsage;
  }
  const std::string storePath = StoreFilePath(folder, kIdentityStoreFile);
  WarnReadableKeyStore(storePath);
  // Opens the library over the folder; it must stay alive while the list and the own store are
  // used below.
  StoreSession session(folder);
  UserCertList list;
  // Every store: system, own, tokens.
  const uint32_t status = StoreIdentities(PKI_STORE_SYSTEM | PKI_STORE_OWN | PKI_STORE_PKCS11, list);
  // An OK status with a null list is reported as PKI_STATUS_STORE_UNAVAILABLE.
  if (status != PKI_STATUS_OK || !list) {
    return ReportStoreFailure("identities list", storePath,
                              status != PKI_STATUS_OK ? status : static_cast<uint32_t>(PKI_STATUS_STORE_UNAVAILABLE));
  }

  const std::set<std::string> underPassword = KeysUnderPassword(session.OwnStore());
  // The JSON is built up and printed once after the loop, so the output is a single object. With
  // no identities it is printed with an empty "identities" array.
  std::string json = "{\"store\":" + JsonString(storePath) + ",\"identities\":[";
  bool first = true;
  // GetNext returns null after the last identity.
  while (IUserCertificate* cert = list->GetNext()) {
    const CertFacts facts = DescribeCert(cert->GetCert());
    const char* label = cert->GetIdentityLabel();
    const uint32_t usage = cert->GetUsage();
    const char* keyType = KeyTypeName(cert->GetKeyType());
    if (options.json) {
      if (!first) json += ',';
      json += "{\"label\":" + JsonString(label != nullptr ? label : "") +
              ",\"store\":" + JsonString(support::StoreWord(cert->GetStoreType())) + "," + CertFactsJson(facts) +
              ",\"usage\":" + JsonString(UsageName(usage)) +
              ",\"needsPassword\":" + (underPassword.count(facts.fingerprint) != 0 ? "true" : "false") + "}";
    } else {
      // A blank line separates text entries, but none comes before the first.
      if (!first) std::printf("\n");
      std::printf("%s\n", label != nullptr ? label : "");
      std::printf("  Store:       %s\n", support::StoreWord(cert->GetStoreType()));
      std::printf("  Subject:     %s\n", facts.subject.c_str());
      std::printf("  Issuer:      %s\n", facts.issuer.c_str());
      std::printf("  Key:         %s %d\n", keyType, facts.keyBits);
      std::printf("  Usage:       %s\n", UsageName(usage));
      std::printf("  Password:    %s\n", underPassword.count(facts.fingerprint) != 0 ? "needed to use the key" : "none");
      std::printf("  Serial:      %s\n", facts.serial.c_str());
      std::printf("  Expires:     %s%s\n", facts.notAfter.empty() ? "unknown" : facts.notAfter.c_str(),
                  facts.expired ? " (expired)" : "");
      std::printf("  Fingerprint: %s\n", facts.fingerprint.c_str());
    }
    first = false;
  }
  if (options.json) {
    std::printf("%s]}\n", json.c_str());
  } else if (first) {
    std::printf("No identities in %s\n", storePath.c_str());
  }
  return kExitOk;
}

// Reads every identity and works out the storage password before it creates the folder or touches
// the store. It then adds only identities whose SHA-1 fingerprint is not already present and
// reports them by label.
int Import(int argc, char** argv) {
  StoreOptions options;
  if (!ParseStoreOptions("identities import", argc, argv,
                         kOptPasswordFile | kOptKeyPasswordFile | kOptKeyFile | kOptNoPassword, options)) {
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(kImportUsage, stdout);
    return kExitOk;
  }
  if (options.positional.size() != 1) {
    std::fputs(kImportUsage, stderr);
    return kExitUsage;
  }
  const std::string& file = options.positional[0];
  std::string folder, folderError;
  if (!SettingsFolder(false, folder, folderError)) {
    std::fprintf(stderr, "pkitool identities import: %s\n", folderError.c_str());
    return kExitUsage;
  }

  // Both options set the stored key's password, so they are refused together.
  if (options.noPassword && options.keyPasswordFile) {
    std::fprintf(stderr, "pkitool identities import: --no-password and --key-password-file exclude each other\n");
    return kExitUsage;
  }
  // The password the key is kept under in the store: the one given for it,
  // else the one that opened FILE (a key that came protected stays so),
  // else none; --no-password asks for none.
  Password keyPassword;
  if (options.keyPasswordFile) {
    std::string error;
    if (!keyPassword.ReadFile(*options.keyPasswordFile, error)) {
      std::fprintf(stderr, "pkitool identities import: %s\n", error.c_str());
      return kExitUsage;
    }
  }

  // Everything is read before the store is touched, so that a wrong password
  // or a bad file leaves the store as it was.
  std::vector<IdentityInput> identities;
  size_t otherCerts = 0;
  // Reads the first line of --password-file, or otherwise prompts "Password for FILE: " when a
  // password is needed.
  PasswordSource passwords(options.passwordFile, "Password for " + file + ": ");
  {
    if (std::string error; !passwords.Load(error)) {
      std::fprintf(stderr, "pkitool identities import: %s\n", error.c_str());
      return kExitUsage;
    }
    // A nonzero exit code from reading is passed through unchanged. otherCerts counts certificates
    // that came without a key.
    const InputResult read = ReadIdentities(file, options.keyFile, passwords, identities, otherCerts);
    if (read.exitCode != 0) {
      std::fprintf(stderr, "pkitool identities import: %s\n", read.error.c_str());
      return read.exitCode;
    }
  }
  // A password that was used but empty does not count, so a file opened with an empty password is
  // treated as unprotected.
  const bool cameProtected = passwords.Used() && !passwords.Value().empty();
  // For example, a protected PKCS#12 with neither option keeps the key under its opening password.
  // The same file with --no-password stores it with "" and a warning. With --key-password-file it
  // uses that file's password, where an empty one again means none.
  const char* storePassword = "";
  std::string keptHow = "without a password";
  if (options.keyPasswordFile) {
    storePassword = keyPassword.c_str();
    keptHow = keyPassword.empty() ? "without a password" : "under the password of " + *options.keyPasswordFile;
  } else if (cameProtected && !options.noPassword) {
    storePassword = passwords.Value().c_str();
    keptHow = "under the password that opened " + file;
  } else if (cameProtected) {
    keptHow = "without a password (--no-password): any program of this user can use it";
  }

  // Everything was read: only now is the default folder made, if need be.
  if (!SettingsFolder(true, folder, folderError)) {
    std::fprintf(stderr, "pkitool identities import: %s\n", folderError.c_str());
    return kExitFailed;
  }
  const std::string storePath = StoreFilePath(folder, kIdentityStoreFile);
  WarnReadableKeyStore(storePath);
  StoreSession session(folder);
  MutableX509Provider* store = session.OwnStore();
  if (store == nullptr) {
    std::fprintf(stderr, "pkitool identities import: the own store is not available\n");
    return kExitFailed;
  }

  std::vector<std::string> added;  // fingerprints
  try {
    // Seeded with the fingerprints already in the store, so they are reported as present rather
    // than added twice.
    std::set<std::string> present;
    ForEachIdentity(store, [&](IdentityRef* ref) {
      present.insert(ref->getCert().GetDigest());
      return false;
    });
    for (const IdentityInput& identity : identities) {
      const NVX::Cert cert(identity.certificate.data(), static_cast<uint32_t>(identity.certificate.size()));
      const std::string print = cert.GetDigest();
      if (present.count(print) != 0) {
        std::printf("Already in the store: %s\n", cert.GetSubject(NVX::kNameDisplay).c_str());
        continue;
      }
      store->addIdentity(identity.key.data(), static_cast<uint32_t>(identity.key.size()),
                         identity.certificate.data(), static_cast<uint32_t>(identity.certificate.size()),
                         storePassword);
      // Added to present as well, so an identity that appears twice in FILE is stored once.
      present.insert(print);
      added.push_back(print);
    }
  } catch (const ProviderException& e) {
    return ReportStoreFailure("identities import", storePath, e.code());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pkitool identities import: %s: %s\n", storePath.c_str(), e.what());
    return kExitFailed;
  }
  keyPassword.Clear();

  // Report each new identity by the label a host would keep.
  UserCertList list;
  // The store is listed again only to print the labels the new identities received. If this
  // listing fails, those lines are left out and the import still succeeds.
  if (!added.empty() && StoreIdentities(PKI_STORE_OWN, list) == PKI_STATUS_OK && list) {
    while (IUserCertificate* cert = list->GetNext()) {
      const std::string print = cert->GetCert().GetDigest();
      for (const std::string& wanted : added) {
        if (wanted == print) std::printf("Imported %s\n", cert->GetIdentityLabel());
      }
    }
  }
  if (!added.empty()) std::printf("Private key%s stored %s\n", added.size() == 1 ? "" : "s", keptHow.c_str());
  if (otherCerts > 0) {
    std::printf("%zu further certificate%s of %s not imported (use 'pkitool trust add' for trust anchors)\n",
                otherCerts, otherCerts == 1 ? "" : "s", file.c_str());
  }
  return kExitOk;
}

// A label is looked up first. If the library rejects the text as a label, it is matched as a
// subject or fingerprint against the own store. The identity is then removed by its SHA-1
// fingerprint.
int Remove(int argc, char** argv) {
  StoreOptions options;
  if (!ParseStoreOptions("identities remove", argc, argv, 0, options)) return kExitUsage;
  if (options.help) {
    std::fputs(kRemoveUsage, stdout);
    return kExitOk;
  }
  if (options.positional.size() != 1) {
    std::fputs(kRemoveUsage, stderr);
    return kExitUsage;
  }
  const std::string& label = options.positional[0];
  std::string folder, folderError;
  if (!SettingsFolder(false, folder, folderError)) {
    std::fprintf(stderr, "pkitool identities remove: %s\n", folderError.c_str());
    return kExitUsage;
  }
  const std::string storePath = StoreFilePath(folder, kIdentityStoreFile);
  WarnReadableKeyStore(storePath);
  StoreSession session(folder);
  MutableX509Provider* store = session.OwnStore();
  if (store == nullptr) {
    std::fprintf(stderr, "pkitool identities remove: the own store is not available\n");
    return kExitFailed;
  }

  IUserCertificate* raw = nullptr;
  const uint32_t status = PKI_FindUserCertificate(label.c_str(), &raw);
  UserCert found(raw);
  std::string print;  // SHA-1 fingerprint of the identity to remove
  std::string removedLabel;
  // PKI_STATUS_INVALID_ARGUMENT is what selects the subject and fingerprint path.
  if (status == PKI_STATUS_INVALID_ARGUMENT) {
    // Not a label: a subject or a fingerprint, which must name one identity.
    UserCertList list;
    if (const uint32_t listed = StoreIdentities(PKI_STORE_OWN, list); listed != PKI_STATUS_OK || !list) {
      return ReportStoreFailure("identities remove", storePath,
                                listed != PKI_STATUS_OK ? listed : static_cast<uint32_t>(PKI_STATUS_STORE_UNAVAILABLE));
    }
    // certs and labels are filled in parallel, so an index from MatchCertificates selects an entry
    // in both.
    std::vector<NVX::Cert> certs;
    std::vector<std::string> labels;
    while (IUserCertificate* cert = list->GetNext()) {
      certs.push_back(cert->GetCert());
      labels.emplace_back(cert->GetIdentityLabel() != nullptr ? cert->GetIdentityLabel() : "");
    }
    const std::vector<size_t> matches = MatchCertificates(certs, label);
    if (matches.empty()) {
      std::fprintf(stderr,
                   "pkitool identities remove: no identity with the label, subject or fingerprint '%s' in %s\n",
                   label.c_str(), storePath.c_str());
      return kExitFailed;
    }
    // An ambiguous name is a usage error (exit 2), and the candidates are listed so one can be
    // named exactly.
    if (matches.size() > 1) {
      std::fprintf(stderr, "pkitool identities remove: '%s' names %zu identities; nothing removed. Name one by its "
                   "label or fingerprint:\n", label.c_str(), matches.size());
      for (size_t i : matches) std::fprintf(stderr, "  %s  %s\n", labels[i].c_str(), certs[i].GetDigest().c_str());
      return kExitUsage;
    }
    print = certs[matches[0]].GetDigest();
    removedLabel = labels[matches[0]];
  } else if (status == PKI_STATUS_OK && found && found->GetStoreType() != PKI_PROVIDER_OWN) {
    std::fprintf(stderr,
                 "pkitool identities remove: '%s' names an identity of another store; only labels starting "
                 "with \"CorvaneCert:\" can be removed here\n",
                 label.c_str());
    return kExitUsage;
  } else if (status != PKI_STATUS_OK || !found) {
    // NO_MATCH, or OK with no result, is reported as "not found" with exit 1; any other status
    // goes to ReportStoreFailure.
    if (status == PKI_STATUS_NO_MATCH || status == PKI_STATUS_OK) {
      std::fprintf(stderr, "pkitool identities remove: no identity with this label in %s\n", storePath.c_str());
      return kExitFailed;
    }
    return ReportStoreFailure("identities remove", storePath, status);
  } else {
    print = found->GetCert().GetDigest();
    removedLabel = found->GetIdentityLabel();
  }

  bool removed = false;
  try {
    // Walks the own store and removes the first identity whose fingerprint matches, then stops.
    ForEachIdentity(store, [&](IdentityRef* ref) {
      if (ref->getCert().GetDigest() != print) return false;
      store->removeIdentity(ref);
      removed = true;
      return true;
    });
  } catch (const ProviderException& e) {
    return ReportStoreFailure("identities remove", storePath, e.code());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pkitool identities remove: %s: %s\n", storePath.c_str(), e.what());
    return kExitFailed;
  }
  if (!removed) {
    // Removed by someone else between the search and the walk.
    std::fprintf(stderr, "pkitool identities remove: no identity with this label in %s\n", storePath.c_str());
    return kExitFailed;
  }
  std::printf("Removed %s\n", removedLabel.c_str());
  return kExitOk;
}

}  // namespace

// The first argument selects the verb, which gets the remaining arguments. With no argument the
// usage goes to standard error with exit 2; help goes to standard output with exit 0.
int IdentitiesCommand(int argc, char** argv) {
  if (argc < 1) {
    std::fputs(kIdentitiesUsage, stderr);
    return kExitUsage;
  }
  const std::string verb = argv[0];
  if (verb == "--help" || verb == "-h" || verb == "help") {
    std::fputs(kIdentitiesUsage, stdout);
    return kExitOk;
  }
  if (verb == "list") return List(argc - 1, argv + 1);
  if (verb == "import") return Import(argc - 1, argv + 1);
  if (verb == "remove") return Remove(argc - 1, argv + 1);
  std::fprintf(stderr, "pkitool identities: unknown verb '%s'\n", verb.c_str());
  std::fputs(kIdentitiesUsage, stderr);
  return kExitUsage;
}

}  // namespace pkitool
