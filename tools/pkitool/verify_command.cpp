// pkitool verify CERT: one validation as a host application runs it.
//
// The tool opens a session of a private library object over a settings
// folder (its pki_config and stores), hands the certificate and the extra
// certificates to PKI_Verify's operation, and runs the host-name and
// purpose checks when asked. Trust anchors given with --trust go into the
// library's in-memory alternate trust store before the session opens: they
// take part in this run only, and while they do they are the only anchors.
// The library narrates every step to its log, which the tool prints.
#include "verify_command.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509v3.h>

#include "nvx/cert.h"
#include "nvx/text.h"
#include "pki/crypto_api.h"
#include "pki/ipki.h"
#include "pki/pki.h"
#include "pki/providers.h"
#include "pki/user_certificates.h"
#include "chain_picture.h"
#include "check_summary.h"
#include "cli.h"
#include "pki/config/config_file.h"
#include "config_check.h"
#include "store_tool.h"
#include "tls_connect.h"
#include "tool_support.h"

namespace pkitool {

namespace {

using support::Der;

constexpr int kValid = kExitOk, kNotValid = kExitFailed, kUsage = kExitUsage;

// AddToStore flags: 0x4 names the alternate trust store, 0x200 must go with
// it; the session then takes its anchors from that store alone.
constexpr uint32_t kAlternateStoreFlags = 0x204;

constexpr const char* kUsageText =
    "usage: pkitool verify CERT [--chain FILE]... [--host NAME] [--purpose server|client] [--crl]\n"
    "                      [--ocsp] [--settings DIR] [--config FILE] [--trust FILE]...\n"
    "                      [--quiet|--verbose] [--json]\n"
    "       pkitool verify --connect HOST[:PORT] [--timeout SECONDS] [same options]\n"
    "\n"
    "Validates the server certificate in CERT (PEM or DER; \"-\" reads standard\n"
    "input; further certificates in a PEM CERT count as chain certificates) the\n"
    "way a host application does: the library builds a path to a trust anchor,\n"
    "fetches missing issuers and CRLs, checks revocation when asked, and narrates\n"
    "every step on stderr. The one-line verdict goes to stdout; when the path\n"
    "does not validate it names the last error OpenSSL reported, its depth and\n"
    "the certificate there; for a valid path the trust anchor that ended it\n"
    "follows, with the store it came from. Anchors come from the own store, the\n"
    "token stores and, unless SslUseSystemTrusts = 0, the system store: the OS\n"
    "certificate bundle (SSL_CERT_FILE, SSL_CERT_DIR) and $NVX_SYSTEM_STORE/ROOT;\n"
    "with --trust from the alternate store alone. When CERT\n"
    "starts with a CA certificate followed by an end-entity certificate, the\n"
    "end-entity certificate is checked (a note says so) and the CA counts as a\n"
    "chain certificate.\n"
    "\n"
    "The path is checked for TLS server use unless --purpose client asks for\n"
    "client use: the extended key usages of every certificate on the path and\n"
    "the key usages of CERT must allow it. --host checks CERT's names.\n"
    "\n"
    "With --connect the certificates come from a TLS server instead: the tool\n"
    "connects to HOST (port 443 unless given; an IPv6 address in brackets),\n"
    "sends HOST as the server name (SNI), lists the certificates the server\n"
    "sent and validates them as a host application would: the first as the\n"
    "server certificate, the others as the chain that came with it. The host\n"
    "name checked is HOST unless --host names another.\n"
    "\n"
    "  --connect HOST[:PORT]  take the certificates from a TLS handshake with HOST\n"
    "  --timeout SECONDS      give up connecting or completing the handshake after\n"
    "                   SECONDS (default 10); a server that cannot be reached is\n"
    "                   an input error (exit status 2)\n"
    "  --chain FILE     extra certificates sent with CERT (PEM with one or more\n"
    "                   certificates, or one DER certificate); may be repeated\n"
    "  --host NAME      the certificate must be issued for this host name or address\n"
    "  --purpose server|client\n"
    "                   the path must allow server (the default) or client\n"
    "                   authentication, and so must the certificate's key usages;\n"
    "                   the ids 1 and 3 (server) and 2 (client) are accepted too\n"
    "  --crl            check revocation with CRLs\n"
    "  --ocsp           check revocation with OCSP\n"
    "  --settings DIR   settings folder with pki_config, stores and caches\n"
    "                   (default: the user's, ~/.pki); a folder given must exist\n"
    "  --config FILE    configuration text to use instead of DIR/pki_config\n"
    "  --trust FILE     trust these certificates for this run only (the alternate\n"
    "                   store), instead of the other stores' anchors; repeatable\n"
    "  --quiet, -q      leave out the library's log and the notes\n"
    "  --verbose, -v    with --json, show the log on stderr as well\n"
    "  --json           print one JSON object: verdict, the path check's reason,\n"
    "                   depth and subject, what was checked, chain, path and\n"
    "                   log lines\n"
    "\n"
    "A \"Checked:\" line follows the verdict: whether the signatures and validity\n"
    "dates held up to the trust anchor, the host name and the purpose (or \"not\n"
    "checked\"), and revocation with the means used (CRL, OCSP) or \"not checked\".\n"
    "\n"
    "After that comes the path the library built, one line per\n"
    "certificate from CERT up to the trust anchor: subject, issuer, validity,\n"
    "where it came from (given, chain file, server, downloaded, download cache,\n"
    "own, alternate, system or token store) and \"ok\", \"not verified\" or\n"
    "\"FAILED:\" with the reason. Colour only on a terminal (not with NO_COLOR).\n"
    "\n"
    "Lines of pki_config that the library reads differently from what they say\n"
    "are reported on stderr before the validation.\n"
    "\n"
    "Exit status: 0 valid, 1 not valid, 2 usage or input error.\n";

constexpr uint32_t kDefaultTimeoutSeconds = 10;

struct Options {
  std::string cert;
  std::optional<std::string> connect;
  uint32_t timeout = kDefaultTimeoutSeconds;
  std::vector<std::string> chain;
  std::vector<std::string> trust;
  std::optional<std::string> host;
  std::optional<uint32_t> purpose;
  bool crl = false;
  bool ocsp = false;
  std::optional<std::string> config;
  bool json = false;
  bool help = false;
};

int UsageError(const std::string& message) {
  std::fprintf(stderr, "pkitool verify: %s\n", message.c_str());
  std::fprintf(stderr, "Run 'pkitool verify --help' for the options.\n");
  return kUsage;
}

// "server" (purpose 1), "client" (2), or one of the ids 1 to 3 (1 and 3
// ask for server authentication, 2 for client authentication).
bool ParsePurpose(const std::string& text, uint32_t& purpose) {
  if (text == "server") {
    purpose = 1;
  } else if (text == "client") {
    purpose = 2;
  } else if (!support::ParseNumber(text, purpose) || purpose < 1 || purpose > 3) {
    return false;
  }
  return true;
}

const char* PurposeName(uint32_t purpose) { return purpose == 2 ? "client" : "server"; }

// Fills `options`; returns 0, or the exit status of a usage error.
int ParseOptions(int argc, char** argv, Options& options) {
  bool haveCert = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name, std::string& out) { return OptionValue(name, argc, argv, i, out); };
    auto named = [&](const char* name) { return IsOption(arg, name); };
    std::string text;
    if (const int common = TakeCommonOption("verify", argc, argv, i); common != 0) {
      if (common < 0) return kUsage;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--crl") {
      options.crl = true;
    } else if (arg == "--ocsp") {
      options.ocsp = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (named("--chain")) {
      if (!value("--chain", text)) return UsageError("--chain needs a file");
      options.chain.push_back(text);
    } else if (named("--trust")) {
      if (!value("--trust", text)) return UsageError("--trust needs a file");
      options.trust.push_back(text);
    } else if (named("--host")) {
      if (!value("--host", text) || text.empty()) return UsageError("--host needs a name");
      options.host = text;
    } else if (named("--purpose")) {
      uint32_t purpose = 0;
      if (!value("--purpose", text) || !ParsePurpose(text, purpose)) {
        return UsageError("--purpose needs server or client (or the purpose id 1, 2 or 3)");
      }
      options.purpose = purpose;
    } else if (named("--connect")) {
      if (!value("--connect", text) || text.empty()) return UsageError("--connect needs HOST[:PORT]");
      options.connect = text;
    } else if (named("--timeout")) {
      if (!value("--timeout", text) || !support::ParseNumber(text, options.timeout) || options.timeout == 0 ||
          options.timeout > 3600) {
        return UsageError("--timeout needs a number of seconds from 1 to 3600");
      }
    } else if (named("--config")) {
      if (!value("--config", text) || text.empty()) return UsageError("--config needs a file");
      options.config = text;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option '" + arg + "'");
    } else if (haveCert) {
      return UsageError("one certificate at a time ('" + arg + "' is extra)");
    } else {
      options.cert = arg;
      haveCert = true;
    }
  }
  if (options.help) return 0;
  if (options.connect && haveCert) {
    return UsageError("give CERT or --connect, not both ('" + options.cert + "' is extra)");
  }
  if (!haveCert && !options.connect) {
    return UsageError("which certificate? (pkitool verify CERT, or pkitool verify --connect HOST)");
  }
  return 0;
}

// A CA certificate: basicConstraints with cA set. A self-signed end-entity
// certificate is its own issuer but no CA, and is checked as it comes.
bool IsCaCertificate(const NVX::Cert& cert) {
  X509* x509 = cert.GetX509();
  return x509 != nullptr && (GetCryptoApi()->X509_get_extension_flags(x509) & EXFLAG_CA) != 0;
}

// One certificate that the run was given, with where it came from.
struct Given {
  Der der;
  const char* source;  // "certificate", "chain", "server" or "trust"
  NVX::Cert cert;
  const char* origin;  // for the path picture: "given", "chain file", "server"
};

// The path from the certificate upwards as far as the given certificates
// reach: each next element is a given certificate whose subject is the
// issuer of the one before. Indexes into `given`.
std::vector<size_t> DisplayChain(const std::vector<Given>& given) {
  std::vector<size_t> chain = {0};
  std::vector<bool> used(given.size(), false);
  used[0] = true;
  while (chain.size() < given.size()) {
    const NVX::Cert& last = given[chain.back()].cert;
    if (last.IsSelfIssued()) break;
    const std::string issuer = last.GetIssuer(NVX::kNameCompare);
    size_t next = given.size();
    for (size_t i = 0; i < given.size() && next == given.size(); ++i) {
      if (!used[i] && given[i].cert.GetSubject(NVX::kNameCompare) == issuer) next = i;
    }
    if (next == given.size()) break;
    used[next] = true;
    chain.push_back(next);
  }
  return chain;
}

std::string PathReason(uint32_t status) {
  switch (status) {
    case PKI_STATUS_NOT_VALID: return "the certificate path does not validate (status 5)";
    case PKI_STATUS_BAD_CERTIFICATE: return "the certificate cannot be decoded (status 19)";
    case PKI_STATUS_OLD_VERSION: return "version 1 and 2 certificates are refused (status 33)";
    default: return "path validation returned status " + std::to_string(status);
  }
}

// What the library's narration says about the last validation: the last
// error OpenSSL reported (with its depth and the certificate there) and the
// trust anchors that took part.
struct PathStory {
  std::string reason;  // OpenSSL's text; empty when no error was narrated
  int error = -1;
  int depth = -1;
  std::string subject;  // the certificate at that depth, when narrated
  int anchors = 0;
};

PathStory ReadPathStory(const std::vector<std::string>& lines) {
  static constexpr std::string_view kErrorLines[] = {"Certificate validation error at depth ",
                                                     "Path building incomplete at depth ",
                                                     "Revocation checking incomplete at depth "};
  static constexpr std::string_view kAnchors = "Adding ";
  PathStory story;
  std::vector<std::string> chain;
  for (const std::string& full : lines) {
    std::string_view line = full;
    if (line.rfind("PKI: ", 0) == 0) line.remove_prefix(5);
    if (line.rfind("Build and validate certificate path", 0) == 0) {
      story = PathStory{};
      continue;
    }
    if (line == "Calling X509_verify_cert...") {
      chain.clear();
      continue;
    }
    size_t end = 0;
    if (line.rfind(kAnchors, 0) == 0 && line.find(" trust anchors from ") != std::string_view::npos) {
      const int count = LeadingNumber(line.substr(kAnchors.size()), end);
      if (count > 0) story.anchors += count;
      continue;
    }
    // The chain as OpenSSL built it: "%3d SUBJECT (status)".
    const std::string_view trimmed = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    const int index = LeadingNumber(trimmed, end);
    if (index >= 0 && end < trimmed.size() && trimmed[end] == ' ' && trimmed.back() == ')') {
      const size_t open = trimmed.rfind(" (");
      if (open != std::string_view::npos && open > end) {
        if (chain.size() <= static_cast<size_t>(index)) chain.resize(static_cast<size_t>(index) + 1);
        chain[static_cast<size_t>(index)] = std::string(trimmed.substr(end + 1, open - end - 1));
        continue;
      }
    }
    for (std::string_view prefix : kErrorLines) {
      if (line.rfind(prefix, 0) != 0) continue;
      // "... at depth D: TEXT (CODE)" with an optional final ".".
      std::string_view rest = line.substr(prefix.size());
      const int depth = LeadingNumber(rest, end);
      if (depth < 0 || rest.substr(end, 2) != ": ") break;
      rest.remove_prefix(end + 2);
      if (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
      const size_t open = rest.rfind(" (");
      if (open == std::string_view::npos || rest.empty() || rest.back() != ')') break;
      story.reason = std::string(rest.substr(0, open));
      story.error = LeadingNumber(rest.substr(open + 2), end);
      story.depth = depth;
      story.subject = static_cast<size_t>(depth) < chain.size() ? chain[static_cast<size_t>(depth)] : "";
      break;
    }
  }
  return story;
}

size_t CountAnchors(MutableX509Provider* store) {
  if (store == nullptr) return 0;
  size_t count = 0;
  std::unique_ptr<CertRef> current(store->nextTrustAnchor(nullptr));
  while (current != nullptr) {
    ++count;
    std::unique_ptr<CertRef> next(store->nextTrustAnchor(current.get()));
    current = std::move(next);
  }
  return count;
}

// The trust anchor that ended the path, and the store it came from.
struct Anchor {
  std::string subject;
  std::string store;
  uint32_t storeType = 0;
};

// The anchor of the library's outcome, named with the store the outcome
// says it came from (a token: the token that holds it).
std::optional<Anchor> OutcomeAnchor(IPKI& pki, const PkiOutcome* outcome) {
  if (outcome == nullptr || outcome->anchor < 0 || static_cast<uint32_t>(outcome->anchor) >= outcome->certCount) {
    return std::nullopt;
  }
  const PkiOutcomeCert& element = outcome->certs[outcome->anchor];
  const NVX::Cert cert(element.der, element.length);
  Anchor anchor{cert.GetSubject(NVX::kNameDisplay), SourceName(outcome->anchorStore), 0};
  PkiStoreManager* manager = pki.GetStoreManager();
  if (manager == nullptr) return anchor;
  X509Provider* store = nullptr;
  switch (outcome->anchorStore) {
    case PKI_SOURCE_OWN_STORE: store = manager->GetCVProvider(); break;
    case PKI_SOURCE_ALTERNATE_STORE: store = manager->GetAltProvider(); break;
    case PKI_SOURCE_SYSTEM_STORE: store = manager->GetMSProvider(); break;
    case PKI_SOURCE_TOKEN:
      for (uint32_t i = 0; i < manager->GetPkcs11ProviderCount() && store == nullptr; ++i) {
        X509Provider* token = manager->GetPkcs11Provider(i);
        if (token == nullptr) continue;
        Walk([token](CertRef* prev) { return token->nextTrustAnchor(prev); }, [&](NVX::Cert held) {
          if (held.GetX509() != nullptr && cert.GetX509() != nullptr &&
              GetCryptoApi()->X509_cmp(held.GetX509(), cert.GetX509()) == 0) {
            store = token;
          }
          return store == nullptr;
        });
      }
      break;
    default: break;
  }
  if (store != nullptr) {
    anchor.store = support::StoreWord(store->getType());
    anchor.storeType = store->getType();
  }
  return anchor;
}

// The reason in a few words: OpenSSL's text for the error, or what the
// OCSP stage found where OpenSSL has no words for it.
std::string ShortReason(const PkiOutcome& outcome) {
  if (outcome.errorDepth >= 0 && static_cast<uint32_t>(outcome.errorDepth) < outcome.certCount) {
    switch (outcome.certs[outcome.errorDepth].revocationState) {
      case PKI_REVOCATION_NO_RESPONDER: return "no OCSP responder";
      case PKI_REVOCATION_UNREACHABLE: return "OCSP responder unreachable";
      case PKI_REVOCATION_UNSETTLED: return "OCSP did not settle revocation";
      default: break;
    }
  }
  return outcome.errorText != nullptr ? outcome.errorText : "";
}

struct OutcomeDeleter {
  void operator()(PkiOutcome* outcome) const { PKI_FreeOutcome(outcome); }
};

struct PkiDeleter {
  void operator()(IPKI* pki) const { PKI_deletePKI(pki); }
};

}  // namespace

int VerifyCommand(int argc, char** argv) {
  Options options;
  if (const int status = ParseOptions(argc, argv, options); status != 0) return status;
  if (options.help) {
    std::fputs(kUsageText, stdout);
    return 0;
  }

  // Input: the certificate, the chain certificates and the anchors.
  std::vector<Given> given;
  std::string error;
  auto load = [&](const std::string& path, const char* source, const char* origin) {
    std::vector<Der> ders;
    if (!support::ReadCertificates(path, ders, error)) return false;
    for (Der& der : ders) {
      NVX::Cert cert(der.data(), static_cast<uint32_t>(der.size()));
      const char* role = given.empty() ? "certificate" : source;
      given.push_back(Given{std::move(der), role, std::move(cert), origin});
    }
    return true;
  };
  std::optional<ServerAddress> server;
  ServerCertificates sent;
  if (options.connect) {
    server.emplace();
    if (!ParseServerAddress(*options.connect, *server, error)) return UsageError("--connect " + error);
    if (!FetchServerCertificates(*server, static_cast<int>(options.timeout), sent, error)) return UsageError(error);
    for (Der& der : sent.certificates) {
      NVX::Cert cert(der.data(), static_cast<uint32_t>(der.size()));
      if (cert.GetX509() == nullptr) return UsageError(*options.connect + " sent a certificate that does not decode");
      given.push_back(Given{der, given.empty() ? "certificate" : "server", std::move(cert), "server"});
    }
    // The name connected to is the name the certificate must be issued for.
    if (!options.host) options.host = server->host;
  } else if (!load(options.cert, "chain", "given")) {
    return UsageError(error);
  } else if (IsCaCertificate(given[0].cert)) {
    // A bundle that starts with its CA: the certificate to check is the
    // first end-entity certificate that follows; the CA stays in the chain.
    const auto leaf =
        std::find_if(given.begin() + 1, given.end(), [](const Given& g) { return !IsCaCertificate(g.cert); });
    if (leaf != given.end()) {
      Note("pkitool verify: %s starts with the CA certificate %s; checking the end-entity certificate %s that "
           "follows it\n",
           options.cert.c_str(), given[0].cert.GetSubject(NVX::kNameDisplay).c_str(),
           leaf->cert.GetSubject(NVX::kNameDisplay).c_str());
      std::swap(given[0].source, leaf->source);
      std::rotate(given.begin(), leaf, leaf + 1);
    }
  }
  for (const std::string& path : options.chain) {
    if (!load(path, "chain", "chain file")) return UsageError(error);
  }
  const size_t firstAnchor = given.size();
  for (const std::string& path : options.trust) {
    if (!load(path, "trust", "alternate store")) return UsageError(error);
  }
  std::string configText;
  if (options.config && !support::ReadWholeFile(*options.config, configText, error)) return UsageError(error);
  std::string settings;
  if (!SettingsFolder(false, settings, error)) return UsageError(error);
  // The session reads the configuration leniently: say where it reads a
  // line differently from what the line says.
  const std::string configPath = options.config ? *options.config : settings + "/pki_config";
  std::vector<ConfigFinding> findings;
  {
    std::string text;
    if (options.config) {
      findings = CheckConfigText(configText);
    } else if (pki::config::ReadWholeFile(configPath, text) == pki::config::FileRead::kRead) {
      // The library's reader: a FIFO or a device in the file's place is
      // not waited on or read without end. The library itself says why it
      // does not read a file.
      findings = CheckConfigText(text);
    }
    PrintConfigFindings(stderr, "pkitool verify", configPath, findings);
  }

  // The extra certificates as the host hands them over: a list of DER buffers.
  std::vector<PkiAsnBufferList> extra;
  for (size_t i = 1; i < firstAnchor; ++i) {
    extra.push_back(PkiAsnBufferList{given[i].der.data(), static_cast<uint32_t>(given[i].der.size()), nullptr});
  }
  for (size_t i = 0; i + 1 < extra.size(); ++i) extra[i].next = &extra[i + 1];

  if (server && !Common().quiet && !options.json) {
    std::printf("Connected to %s port %s (%s, %s); the server sent %zu certificate%s:\n", server->host.c_str(),
                server->port.c_str(), sent.peer.c_str(), sent.protocol.c_str(), sent.certificates.size(),
                sent.certificates.size() == 1 ? "" : "s");
    for (size_t i = 0; i < sent.certificates.size(); ++i) {
      std::printf("  %zu. %s\n     issued by %s\n", i + 1, given[i].cert.GetSubject(NVX::kNameDisplay).c_str(),
                  given[i].cert.GetIssuer(NVX::kNameDisplay).c_str());
    }
  }

  // The narration goes to stderr as it comes; stdout keeps the result.
  support::LogLines log(ShowLibraryLog(true) && (!options.json || Common().verbose), stderr);
  std::unique_ptr<IPKI, PkiDeleter> pki(PKI_newPKI(nullptr));
  if (pki == nullptr) {
    std::fprintf(stderr, "pkitool verify: the library object could not be created\n");
    return kUsage;
  }
  pki->SetLogCallback(&support::LogLines::Callback, log.Context());

  // Anchors for this run go into the alternate store before the session: the
  // session hands it to the store manager and then trusts it alone. One
  // anchor goes in as DER; several as Base64 texts in one call, because each
  // DER call replaces the store's list.
  const size_t anchorCount = given.size() - firstAnchor;
  if (anchorCount == 1) {
    const Der& der = given[firstAnchor].der;
    if (pki->AddToStoreDER(der.data(), static_cast<uint32_t>(der.size()), kAlternateStoreFlags) != PKI_STATUS_OK) {
      std::fprintf(stderr, "pkitool verify: the trust anchor could not be added\n");
      return kUsage;
    }
  } else if (anchorCount > 1) {
    std::vector<std::string> texts;
    for (size_t i = firstAnchor; i < given.size(); ++i) {
      texts.push_back(support::Base64Encode(given[i].der.data(), given[i].der.size()));
    }
    std::vector<const char*> pointers;
    for (const std::string& text : texts) pointers.push_back(text.c_str());
    if (pki->AddToStoreBase64(pointers.data(), static_cast<uint32_t>(pointers.size()), kAlternateStoreFlags) !=
        PKI_STATUS_OK) {
      std::fprintf(stderr, "pkitool verify: the trust anchors could not be added\n");
      return kUsage;
    }
  }

  // The library names the settings folder's file in its log whatever text
  // it was given; say which text this run uses.
  if (options.config) {
    Note("pkitool verify: the configuration comes from %s (--config); %s/pki_config is not read\n",
         options.config->c_str(), settings.c_str());
  }

  PkiSessionParams params{};
  params.isTls = 1;
  params.useCrls = options.crl ? 1 : 0;
  params.useOcsp = options.ocsp ? 1 : 0;
  params.settingsFolder = settings.c_str();
  params.strict = 0;
  params.configText = options.config ? configText.c_str() : nullptr;
  const uint32_t session = pki->CreateSession(&params);
  if (session != PKI_STATUS_OK) {
    pki->DeleteSession();
    if (session == PKI_STATUS_CONFIG_SYNTAX) {
      std::fprintf(stderr, "pkitool verify: the configuration %s has a syntax error\n", configPath.c_str());
    } else {
      std::fprintf(stderr, "pkitool verify: the session could not be opened: %s\n", StatusText(session).c_str());
    }
    return kUsage;
  }
  if (anchorCount > 0) {
    PkiStoreManager* manager = pki->GetStoreManager();
    const size_t held = manager != nullptr ? CountAnchors(manager->GetAltProvider()) : 0;
    if (held != anchorCount) {
      pki->DeleteSession();
      std::fprintf(stderr, "pkitool verify: %zu of %zu trust anchors were taken\n", held, anchorCount);
      return kUsage;
    }
  }

  const Given& subject = given[0];
  if (options.purpose) pki->SetVerifyPurpose(*options.purpose);
  const uint32_t pathStatus =
      pki->Verify(subject.der.data(), static_cast<uint32_t>(subject.der.size()), extra.empty() ? nullptr : &extra[0]);
  // What the library decided, and why: the verdict, the anchor and the
  // path picture come from its outcome.
  std::unique_ptr<PkiOutcome, OutcomeDeleter> outcome;
  {
    PkiOutcome* read = nullptr;
    if (pki->GetLastOutcome(&read) == PKI_STATUS_OK) outcome.reset(read);
  }
  const bool told = pathStatus != PKI_STATUS_OK && outcome != nullptr && outcome->status == pathStatus &&
                    outcome->reason != nullptr && *outcome->reason != '\0';
  std::vector<std::string> reasons;
  const PathStory story = ReadPathStory(log.Lines());
  if (pathStatus == PKI_STATUS_NOT_VALID && told) {
    reasons.push_back(std::string("the certificate path does not validate: ") + outcome->reason + " (status 5)");
  } else if (pathStatus != PKI_STATUS_OK) {
    reasons.push_back(PathReason(pathStatus));
  }
  uint32_t hostMatch = 0, purposeOk = 0;
  if (options.host) {
    hostMatch = pki->HostnameCheck(options.host->c_str(), subject.der.data(), static_cast<uint32_t>(subject.der.size()));
    if (hostMatch != 1) reasons.push_back("host name '" + *options.host + "' does not match");
  }
  if (options.purpose) {
    purposeOk = pki->PurposeCheck(*options.purpose, subject.der.data(), static_cast<uint32_t>(subject.der.size()));
    if (purposeOk != 1) {
      reasons.push_back(std::string("its key usage does not allow ") + PurposeName(*options.purpose) +
                        " authentication (purpose " + std::to_string(*options.purpose) + ")");
    }
  }
  const std::optional<Anchor> anchor = pathStatus == PKI_STATUS_OK ? OutcomeAnchor(*pki, outcome.get()) : std::nullopt;
  // The path as the library validated it; the certificates given for this
  // run keep their origin.
  std::vector<KnownCert> known;
  for (size_t i = 0; i < firstAnchor; ++i) {
    // `given` outlives `known`: its certificates are lent, not owned.
    known.push_back(KnownCert{std::shared_ptr<const NVX::Cert>(std::shared_ptr<void>(), &given[i].cert), given[i].origin});
  }
  const std::string shortReason = told ? ShortReason(*outcome) : std::string();
  PathOutcome path;
  if (told) {
    path.reason = shortReason;
  } else if (pathStatus != PKI_STATUS_OK) {
    path.fallback = PathReason(pathStatus);
  }
  path.leafReasons.assign(reasons.begin() + (pathStatus != PKI_STATUS_OK ? 1 : 0), reasons.end());
  const std::vector<ChainLink> links =
      BuildChainPicture(outcome != nullptr && outcome->status == pathStatus ? outcome.get() : nullptr, known, path);
  pki->DeleteSession();
  pki->SetLogCallback(nullptr, 0);

  const bool valid = reasons.empty();
  std::string verdict = valid ? "valid" : "not valid: ";
  for (size_t i = 0; i < reasons.size(); ++i) verdict += (i > 0 ? "; " : "") + reasons[i];
  const std::string name = subject.cert.GetSubject(NVX::kNameDisplay);
  CheckFacts checked;
  checked.pathValid = pathStatus == PKI_STATUS_OK;
  checked.host = options.host;
  checked.hostMatches = hostMatch == 1;
  if (options.purpose) checked.purpose = PurposeName(*options.purpose);
  checked.purposeAllowed = purposeOk == 1;
  checked.crl = options.crl;
  checked.ocsp = options.ocsp;
  if (const std::string note = SkippedRevocationNote(checked, log.Lines()); !note.empty() && !options.json) {
    Note("%s", note.c_str());
  }

  if (!options.json) {
    // Colour only for a person at a terminal, never into a pipe or file.
    const bool colour = ColourOutput();
    std::printf("Verdict: %s%s%s (certificate %s)\n", colour ? (valid ? "\033[32m" : "\033[31m") : "",
                verdict.c_str(), colour ? "\033[0m" : "", name.c_str());
    if (anchor) std::printf("Trust anchor: %s, from the %s\n", anchor->subject.c_str(), anchor->store.c_str());
    std::printf("%s\n", CheckSummaryText(checked).c_str());
    PrintChainPicture(stdout, links, colour);
    return valid ? kValid : kNotValid;
  }
  using support::JsonString;
  std::string out = "{\"certificate\":" + JsonString(server ? *options.connect : options.cert);
  if (server) {
    out += ",\"server\":{\"host\":" + JsonString(server->host) + ",\"port\":" + server->port +
           ",\"address\":" + JsonString(sent.peer) + ",\"protocol\":" + JsonString(sent.protocol) +
           ",\"sent\":[";
    for (size_t i = 0; i < sent.certificates.size(); ++i) {
      out += std::string(i > 0 ? "," : "") + "{\"subject\":" + JsonString(given[i].cert.GetSubject(NVX::kNameDisplay)) +
             ",\"issuer\":" + JsonString(given[i].cert.GetIssuer(NVX::kNameDisplay)) + "}";
    }
    out += "]}";
  }
  out += ",\"subject\":" + JsonString(name) +
                    ",\"valid\":" + (valid ? "true" : "false") + ",\"verdict\":" + JsonString(verdict) +
                    ",\"checks\":{\"path\":{\"status\":" + std::to_string(pathStatus) +
                    ",\"valid\":" + (pathStatus == PKI_STATUS_OK ? "true" : "false");
  // Why the library refused the path: in a few words, the error, where it
  // was found, and in full.
  std::string errorSubject;
  if (told && outcome->errorDepth >= 0 && static_cast<uint32_t>(outcome->errorDepth) < outcome->certCount) {
    const PkiOutcomeCert& failed = outcome->certs[outcome->errorDepth];
    errorSubject = NVX::Cert(failed.der, failed.length).GetSubject(NVX::kNameDisplay);
  }
  out += ",\"reason\":" + (told ? JsonString(shortReason) : std::string("null")) +
         ",\"error\":" + (told ? std::to_string(outcome->error) : std::string("null")) +
         ",\"depth\":" + (told && outcome->errorDepth >= 0 ? std::to_string(outcome->errorDepth) : std::string("null")) +
         ",\"subject\":" + (!errorSubject.empty() ? JsonString(errorSubject) : std::string("null")) +
         ",\"detail\":" + (told ? JsonString(outcome->reason) : std::string("null")) + "}";
  if (options.host) {
    out += ",\"host\":{\"name\":" + JsonString(*options.host) + ",\"match\":" + (hostMatch == 1 ? "true" : "false") + "}";
  }
  if (options.purpose) {
    out += ",\"purpose\":{\"value\":" + std::to_string(*options.purpose) + ",\"name\":" +
           JsonString(PurposeName(*options.purpose)) +
           ",\"usable\":" + (purposeOk == 1 ? "true" : "false") + "}";
  }
  out += "},\"checked\":" + CheckSummaryJson(checked);
  out += ",\"settings\":" + JsonString(settings) + ",\"trustAnchors\":" + std::to_string(story.anchors) + ",\"chain\":[";
  const std::vector<size_t> chain = DisplayChain(given);
  for (size_t i = 0; i < chain.size(); ++i) {
    const Given& element = given[chain[i]];
    out += std::string(i > 0 ? "," : "") + "{\"subject\":" + JsonString(element.cert.GetSubject(NVX::kNameDisplay)) +
           ",\"issuer\":" + JsonString(element.cert.GetIssuer(NVX::kNameDisplay)) +
           ",\"serial\":" + JsonString(element.cert.GetSerialNum()) + ",\"source\":" + JsonString(element.source) + "}";
  }
  out += "],\"pathCertificates\":" + ChainPictureJson(links);
  // The anchor that ended a valid path and the store it came from.
  if (anchor) {
    out += ",\"anchor\":{\"subject\":" + JsonString(anchor->subject) + ",\"store\":" + JsonString(anchor->store) +
           ",\"storeType\":" + std::to_string(anchor->storeType) + "}";
  }
  out += ",\"log\":[";
  // --quiet leaves the log out of the object as well.
  const std::vector<std::string> lines = Common().quiet ? std::vector<std::string>() : log.Lines();
  for (size_t i = 0; i < lines.size(); ++i) out += (i > 0 ? "," : "") + JsonString(lines[i]);
  out += "]}";
  std::printf("%s\n", out.c_str());
  return valid ? kValid : kNotValid;
}

}  // namespace pkitool
