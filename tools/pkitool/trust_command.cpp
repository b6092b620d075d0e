// pkitool trust list|add|remove over the own trust store ("trust_store.p12")
// of a settings folder, changed through the store manager's own store.
#include "trust_command.h"

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cert_input.h"
#include "nvx/text.h"
#include "pki/pki.h"
#include "pki/providers.h"
#include "pki/user_certificates.h"
#include "store_tool.h"

namespace pkitool {

namespace {

// Used only to name the store in messages and in JSON; the store itself is opened through
// StoreSession.
constexpr char kTrustStoreFile[] = "trust_store.p12";

// The trust anchors of the store, each as a reference that stays valid
// while the vector lives. Store failures are thrown as the provider throws
// them.
std::vector<std::unique_ptr<CertRef>> TrustAnchors(MutableX509Provider* store) {
  // nextTrustAnchor takes the previous reference to find the next one, and null to find the first.
  // Each reference is owned by the vector as soon as it is returned, so every reference collected
  // before a throw is deleted too.
  std::vector<std::unique_ptr<CertRef>> refs;
  CertRef* ref = store->nextTrustAnchor(nullptr);
  while (ref != nullptr) {
    refs.emplace_back(ref);
    ref = store->nextTrustAnchor(ref);
  }
  return refs;
}

const char kListUsage[] =
    "usage: pkitool trust list [--settings DIR] [--json]\n"
    "\n"
    "Lists the trust anchors of the own store in the settings folder:\n"
    "subject, issuer, key type, serial number, expiry and SHA-1 fingerprint.\n";

const char kAddUsage[] =
    "usage: pkitool trust add FILE [--settings DIR]\n"
    "\n"
    "Adds the certificates of FILE (PEM with one or more certificates, or one\n"
    "DER certificate; \"-\": standard input) to the own store. Certificates\n"
    "already there are left as they are. When a PEM block of FILE does not\n"
    "decode, the file is refused whole: nothing is added and the block is named\n"
    "(exit status 2). An expired certificate or one that is not a CA is added\n"
    "with a warning.\n";

const char kRemoveUsage[] =
    "usage: pkitool trust remove SUBJECT|FINGERPRINT [--all] [--settings DIR]\n"
    "\n"
    "Removes a trusted certificate, named by its SHA-1 or SHA-256 fingerprint\n"
    "(40 or 64 hexadecimal digits, \":\" between pairs allowed) or by its\n"
    "subject as 'pkitool trust list' prints it, as 'openssl x509 -subject'\n"
    "prints it (\"subject=\" may stay), in RFC 2253 order or in the slash form.\n"
    "When several certificates have that subject nothing is removed unless\n"
    "--all is given (exit status 2).\n";

// Printed to stdout for help, and to stderr with exit 2 when no verb is given or the verb is
// unknown.
const char kTrustUsage[] =
    "usage: pkitool trust <list|add|remove> [options]\n"
    "\n"
    "  list                         print the trusted certificates\n"
    "  add FILE                     add the certificates of a PEM or DER file\n"
    "  remove SUBJECT|FINGERPRINT   remove a trusted certificate\n"
    "\n"
    "Common options:\n"
    "  --settings DIR    the settings folder holding trust_store.p12 (default:\n"
    "                    the user's, ~/.pki); a folder\n"
    "                    given must exist\n"
    "  --quiet, -q       leave out notes on stderr\n"
    "  --verbose, -v     show the library's log on stderr\n"
    "\n"
    "Run 'pkitool trust <verb> --help' for details.\n";

// Runs `body`, turning store failures into a message and exit status 1.
template <class Body>
int Guarded(const char* verb, const std::string& storePath, Body body) {
  // The body's own exit status is passed through. A ProviderException goes to ReportStoreFailure
  // under the name "trust VERB", whose result is returned; any other std::exception is printed,
  // and the command exits with kExitFailed.
  try {
    return body();
  } catch (const ProviderException& e) {
    return ReportStoreFailure(("trust " + std::string(verb)).c_str(), storePath, e.code());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pkitool trust %s: %s: %s\n", verb, storePath.c_str(), e.what());
  }
  return kExitFailed;
}

int List(int argc, char** argv) {
  StoreOptions options;
  if (!ParseStoreOptions("trust list", argc, argv, kOptJson, options)) return kExitUsage;
  if (options.help) {
    std::fputs(kListUsage, stdout);
    return kExitOk;
  }
  if (!options.positional.empty()) {
    std::fprintf(stderr, "pkitool trust list: unexpected argument '%s'\n", options.positional[0].c_str());
    return kExitUsage;
  }
  std::string folder, folderError;
  // Only read: a folder given must exist, and a missing default folder is not created just to list
  // it.
  if (!SettingsFolder(false, folder, folderError)) {
    std::fprintf(stderr, "pkitool trust list: %s\n", folderError.c_str());
    return kExitUsage;
  }
  const std::string storePath = StoreFilePath(folder, kTrustStoreFile);
  // `store` belongs to the session, so it is used only inside this function, where the lambda
  // captures it by reference.
  StoreSession session(folder);
  MutableX509Provider* store = session.OwnStore();
  if (store == nullptr) {
    std::fprintf(stderr, "pkitool trust list: the own store is not available\n");
    return kExitFailed;
  }
  return Guarded("list", storePath, [&] {
    // Anchors are collected inside Guarded, so a store failure during enumeration is reported like
    // any other.
    const auto anchors = TrustAnchors(store);
    if (options.json) {
      std::string json = "{\"store\":" + JsonString(storePath) + ",\"certificates\":[";
      for (size_t i = 0; i < anchors.size(); ++i) {
        const NVX::Cert cert = anchors[i]->getCert();
        if (i > 0) json += ',';
        json += '{';
        json += CertFactsJson(DescribeCert(cert));
        json += cert.isCA() ? ",\"ca\":true" : ",\"ca\":false";
        json += cert.IsSelfIssued() ? ",\"selfIssued\":true}" : ",\"selfIssued\":false}";
      }
      std::printf("%s]}\n", json.c_str());
      return kExitOk;
    }
    // An empty store prints a note and still exits with 0.
    if (anchors.empty()) std::printf("No trusted certificates in %s\n", storePath.c_str());
    for (size_t i = 0; i < anchors.size(); ++i) {
      const NVX::Cert cert = anchors[i]->getCert();
      const CertFacts facts = DescribeCert(cert);
      if (i > 0) std::printf("\n");
      std::printf("%s\n", facts.subject.c_str());
      std::printf("  Issuer:      %s%s\n", facts.issuer.c_str(), cert.IsSelfIssued() ? " (self-issued)" : "");
      std::printf("  Key:         %s %d\n", facts.keyType.c_str(), facts.keyBits);
      std::printf("  CA:          %s\n", cert.isCA() ? "yes" : "no");
      std::printf("  Serial:      %s\n", facts.serial.c_str());
      std::printf("  Expires:     %s%s\n", facts.notAfter.empty() ? "unknown" : facts.notAfter.c_str(),
                  facts.expired ? " (expired)" : "");
      std::printf("  Fingerprint: %s\n", facts.fingerprint.c_str());
    }
    return kExitOk;
  });
}

int Add(int argc, char** argv) {
  StoreOptions options;
  if (!ParseStoreOptions("trust add", argc, argv, 0, options)) return kExitUsage;
  if (options.help) {
    std::fputs(kAddUsage, stdout);
    return kExitOk;
  }
  if (options.positional.size() != 1) {
    std::fputs(kAddUsage, stderr);
    return kExitUsage;
  }
  std::string folder, folderError;
  // The folder is checked without creating it before the input is read, so a bad --settings fails
  // early.
  if (!SettingsFolder(false, folder, folderError)) {
    std::fprintf(stderr, "pkitool trust add: %s\n", folderError.c_str());
    return kExitUsage;
  }
  std::vector<ByteVector> certificates;
  // The InputResult's exit code is returned as it stands, so the reader decides between a usage
  // error and a failure.
  if (const InputResult read = ReadCertificates(options.positional[0], certificates); read.exitCode != 0) {
    std::fprintf(stderr, "pkitool trust add: %s\n", read.error.c_str());
    return read.exitCode;
  }
  // Everything was read: only now is the default folder made, if need be.
  if (!SettingsFolder(true, folder, folderError)) {
    std::fprintf(stderr, "pkitool trust add: %s\n", folderError.c_str());
    // Here a folder that cannot be made is a failure (1), not a usage error.
    return kExitFailed;
  }
  const std::string storePath = StoreFilePath(folder, kTrustStoreFile);
  StoreSession session(folder);
  MutableX509Provider* store = session.OwnStore();
  if (store == nullptr) {
    std::fprintf(stderr, "pkitool trust add: the own store is not available\n");
    return kExitFailed;
  }
  return Guarded("add", storePath, [&] {
    // Holds the digests of the anchors already present, plus each one added in this run, so a
    // certificate repeated in FILE is added once: the list A, B, A prints "Added A", "Added B",
    // "Already trusted A".
    std::set<std::string> present;
    for (const auto& ref : TrustAnchors(store)) present.insert(ref->getCert().GetDigest());
    for (const ByteVector& der : certificates) {
      const NVX::Cert cert(der.data(), static_cast<uint32_t>(der.size()));
      const std::string print = cert.GetDigest();
      const std::string subject = cert.GetSubject(NVX::kNameDisplay);
      if (present.count(print) != 0) {
        std::printf("Already trusted: %s (%s)\n", subject.c_str(), print.c_str());
        continue;
      }
      store->addTrustAnchor(der.data(), static_cast<uint32_t>(der.size()), false);
      present.insert(print);
      std::printf("Added %s (%s)\n", subject.c_str(), print.c_str());
      // Trusted all the same, as asked; but these rarely do what was meant.
      if (cert.IsExpired()) {
        std::fprintf(stderr, "pkitool trust add: warning: %s has expired; paths through it do not validate\n",
                     subject.c_str());
      }
      if (!cert.isCA()) {
        std::fprintf(stderr, "pkitool trust add: warning: %s is not a CA certificate (no basicConstraints cA)\n",
                     subject.c_str());
      }
    }
    return kExitOk;
  });
}

int Remove(int argc, char** argv) {
  StoreOptions options;
  if (!ParseStoreOptions("trust remove", argc, argv, kOptAll, options)) return kExitUsage;
  if (options.help) {
    std::fputs(kRemoveUsage, stdout);
    return kExitOk;
  }
  if (options.positional.size() != 1 || options.positional[0].empty()) {
    std::fputs(kRemoveUsage, stderr);
    return kExitUsage;
  }
  // Anything ParseFingerprint does not accept is treated as a subject.
  const std::string& wanted = options.positional[0];
  std::string fingerprint;
  const bool byFingerprint = ParseFingerprint(wanted, fingerprint);
  std::string folder, folderError;
  if (!SettingsFolder(false, folder, folderError)) {
    std::fprintf(stderr, "pkitool trust remove: %s\n", folderError.c_str());
    return kExitUsage;
  }
  const std::string storePath = StoreFilePath(folder, kTrustStoreFile);
  StoreSession session(folder);
  MutableX509Provider* store = session.OwnStore();
  if (store == nullptr) {
    std::fprintf(stderr, "pkitool trust remove: the own store is not available\n");
    return kExitFailed;
  }
  return Guarded("remove", storePath, [&] {
    const auto anchors = TrustAnchors(store);
    std::vector<CertRef*> matches;
    for (const auto& ref : anchors) {
      const NVX::Cert cert = ref->getCert();
      // Both modes scan every anchor, so every match is collected, not just the first.
      const bool match = byFingerprint ? FingerprintMatches(cert, fingerprint) : SubjectMatches(cert, wanted);
      if (match) matches.push_back(ref.get());
    }
    if (matches.empty()) {
      std::fprintf(stderr, "pkitool trust remove: no trusted certificate %s '%s' in %s\n",
                   byFingerprint ? "with the fingerprint" : "with the subject", wanted.c_str(), storePath.c_str());
      return static_cast<int>(kExitFailed);
    }
    // Only subjects can be ambiguous; several fingerprint matches are all removed. For two anchors
    // with subject "CN=X" and no --all, both digests are listed, nothing is removed, and the exit
    // status is 2.
    if (matches.size() > 1 && !byFingerprint && !options.all) {
      std::fprintf(stderr,
                   "pkitool trust remove: %zu trusted certificates have the subject '%s'; nothing removed.\n"
                   "Name one by its fingerprint, or use --all to remove all of them:\n",
                   matches.size(), wanted.c_str());
      for (CertRef* ref : matches) std::fprintf(stderr, "  %s\n", ref->getCert().GetDigest().c_str());
      return static_cast<int>(kExitUsage);
    }
    // The references stay owned by `anchors`. Each certificate is taken from its reference before
    // removeTrustAnchor, and the message is printed from that copy afterwards.
    for (CertRef* ref : matches) {
      const NVX::Cert cert = ref->getCert();
      store->removeTrustAnchor(ref);
      std::printf("Removed %s (%s)\n", cert.GetSubject(NVX::kNameDisplay).c_str(), cert.GetDigest().c_str());
    }
    return static_cast<int>(kExitOk);
  });
}

}  // namespace

// argv[0] is the verb, and each verb receives only the arguments after it.
int TrustCommand(int argc, char** argv) {
  if (argc < 1) {
    std::fputs(kTrustUsage, stderr);
    return kExitUsage;
  }
  const std::string verb = argv[0];
  if (verb == "--help" || verb == "-h" || verb == "help") {
    std::fputs(kTrustUsage, stdout);
    return kExitOk;
  }
  if (verb == "list") return List(argc - 1, argv + 1);
  if (verb == "add") return Add(argc - 1, argv + 1);
  if (verb == "remove") return Remove(argc - 1, argv + 1);
  std::fprintf(stderr, "pkitool trust: unknown verb '%s'\n", verb.c_str());
  std::fputs(kTrustUsage, stderr);
  return kExitUsage;
}

}  // namespace pkitool
