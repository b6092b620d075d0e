/*
 * Runs the connect subcommand, where the library decides inside the TLS handshake whether the
 * server is trusted. The options, any --trust files, the --config text and all of non-terminal
 * standard input are read first. A library session is then opened, with the run's anchors added
 * before it, and the library is attached to an OpenSSL client context. TlsConnection opens the
 * connection through a hook that sets the expected host name. After Open, PKI_TlsGetResult
 * separates a refusal by the library (exit 1) from every other failure (exit 2), and only an
 * accepted server is shown its chain, sent the input and read to its end.
 */
#include "connect_command.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "nvx/cert.h"
#include "nvx/text.h"
#include "pki/pki.h"
#include "pki/tls.h"
#include "tls_connect.h"
#include "tool_support.h"

namespace pkitool {

namespace {

using support::Der;

// AddToStore flags: the alternate trust store, which the session then trusts
// alone.
constexpr uint32_t kAlternateStoreFlags = 0x204;
// Used when --timeout is not given; the parser allows 1 to 3600.
constexpr uint32_t kDefaultTimeoutSeconds = 10;

// Printed to standard output on --help, followed by the common options' help.
constexpr const char* kUsageText =
    "usage: pkitool connect HOST[:PORT] [--host NAME] [--trust FILE]... [--crl] [--ocsp]\n"
    "                       [--settings DIR] [--config FILE] [--timeout SECONDS] [--quiet]\n"
    "\n"
    "Connects to a TLS server (port 443 unless given; an IPv6 address in\n"
    "brackets) and lets the library decide inside the handshake whether the\n"
    "server is trusted: the path of its certificate to a trust anchor, with the\n"
    "same rules as 'pkitool verify', revocation by CRL or OCSP when asked (an OCSP\n"
    "answer the server staples is checked and used first), and the host name.\n"
    "A server that is refused gets a TLS alert and nothing is sent to it.\n"
    "\n"
    "Once connected, everything on standard input (read to its end before\n"
    "connecting; nothing when it is a terminal) is sent to the server and what\n"
    "the server answers is written to standard output until it closes the\n"
    "connection. The library's narration, the verdict and the certificates the\n"
    "server sent go to standard error.\n"
    "\n"
    "  --host NAME      the name (or address) the certificate must be issued for;\n"
    "                   default HOST\n"
    "  --trust FILE     trust these certificates for this run only, instead of the\n"
    "                   stores' trust anchors; may be repeated\n"
    "  --crl            check revocation with CRLs\n"
    "  --ocsp           check revocation with OCSP\n"
    "  --settings DIR   settings folder with pki_config, stores and caches\n"
    "  --config FILE    configuration text to use instead of DIR/pki_config\n"
    "  --timeout SECONDS\n"
    "                   give up connecting, completing the handshake or waiting\n"
    "                   for the answer after SECONDS (default 10)\n"
    "  --quiet, -q      leave out the library's log\n"
    "\n"
    "Exit status: 0 the connection worked, 1 the server was refused (nothing was\n"
    "sent), 2 usage, input or network error.\n";

// Filled by ParseOptions; each optional stays unset until its option or argument is seen.
struct Options {
  // The single positional argument, split later by ParseServerAddress; a second positional is
  // rejected.
  std::optional<std::string> server;
  // Overrides the name the certificate is checked against; an empty value is rejected, so an empty
  // name never reaches the library.
  std::optional<std::string> host;
  // Kept in command-line order; ConnectCommand reads them all and adds their certificates as one
  // anchor set.
  std::vector<std::string> trust;
  bool crl = false;
  bool ocsp = false;
  // Only the path is kept here; ConnectCommand reads its text before connecting.
  std::optional<std::string> config;
  uint32_t timeout = kDefaultTimeoutSeconds;
  bool help = false;
};

// Returns kExitUsage, so callers can return its result directly.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "pkitool connect: %s\n", message.c_str());
  std::fprintf(stderr, "Run 'pkitool connect --help' for the options.\n");
  return kExitUsage;
}

// Returns 0 to go on (including after --help) or the exit status to stop with. Every argument is
// looked at, so an unknown option after --help still fails.
int ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name, std::string& out) { return OptionValue(name, argc, argv, i, out); };
    auto named = [&](const char* name) { return IsOption(arg, name); };
    std::string text;
    // Common options are tried first: a positive result means the argument was taken, a negative
    // one that it was rejected.
    if (const int common = TakeCommonOption("connect", argc, argv, i); common != 0) {
      if (common < 0) return kExitUsage;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--crl") {
      options.crl = true;
    } else if (arg == "--ocsp") {
      options.ocsp = true;
    } else if (named("--trust")) {
      if (!value("--trust", text)) return UsageError("--trust needs a file");
      options.trust.push_back(text);
    } else if (named("--host")) {
      if (!value("--host", text) || text.empty()) return UsageError("--host needs a name");
      options.host = text;
    } else if (named("--timeout")) {
      // ParseNumber may have written into timeout before the range check, but every rejected value
      // ends the run. For example, "0" and "7200" both fail, and "30" is kept.
      if (!value("--timeout", text) || !support::ParseNumber(text, options.timeout) || options.timeout == 0 ||
          options.timeout > 3600) {
        return UsageError("--timeout needs a number of seconds from 1 to 3600");
      }
    } else if (named("--config")) {
      if (!value("--config", text) || text.empty()) return UsageError("--config needs a file");
      options.config = text;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return UsageError("unknown option '" + arg + "'");
    } else if (options.server) {
      return UsageError("one server at a time ('" + arg + "' is extra)");
    } else {
      options.server = arg;
    }
  }
  // --help needs no server, so "pkitool connect --help" succeeds alone.
  if (options.help) return 0;
  if (!options.server) return UsageError("which server? (pkitool connect HOST[:PORT])");
  return 0;
}

// Puts the run's trust anchors into the alternate store: one as DER, several
// as Base64 texts in one call (each DER call replaces the store's list).
bool AddAnchors(const std::vector<Der>& anchors) {
  // ConnectCommand calls this only with at least one anchor.
  if (anchors.size() == 1) {
    return PKI_AddToStoreDER(anchors[0].data(), static_cast<uint32_t>(anchors[0].size()), kAlternateStoreFlags) ==
           PKI_STATUS_OK;
  }
  std::vector<std::string> texts;
  for (const Der& der : anchors) texts.push_back(support::Base64Encode(der.data(), der.size()));
  // These pointers point into texts, which lives until the call below returns.
  std::vector<const char*> pointers;
  for (const std::string& text : texts) pointers.push_back(text.c_str());
  return PKI_AddToStoreBase64(pointers.data(), static_cast<uint32_t>(pointers.size()), kAlternateStoreFlags) ==
         PKI_STATUS_OK;
}

// The certificates the server sent, one line each, on standard error.
void PrintServerChain(SSL* ssl) {
  // When the peer sent no chain this is null, and zero certificates are reported.
  STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl);
  const int count = sent != nullptr ? sk_X509_num(sent) : 0;
  // 1 gives "1 certificate:", 3 gives "3 certificates:".
  std::fprintf(stderr, "The server sent %d certificate%s:\n", count, count == 1 ? "" : "s");
  for (int i = 0; i < count; ++i) {
    const NVX::Cert cert(sk_X509_value(sent, i));
    std::fprintf(stderr, "  %d. %s\n     issued by %s\n", i + 1, cert.GetSubject(NVX::kNameDisplay).c_str(),
                 cert.GetIssuer(NVX::kNameDisplay).c_str());
  }
}

// Declared in ConnectCommand after the log callback is installed and after log, so it is destroyed
// before log. The callback is therefore removed while its context still exists, on every return
// path.
struct SessionGuard {
  ~SessionGuard() {
    PKI_DeleteSession();
    PKI_SetLogCallback(nullptr, 0);
  }
};

}  // namespace

int ConnectCommand(int argc, char** argv) {
  Options options;
  if (const int status = ParseOptions(argc, argv, options); status != 0) return status;
  if (options.help) {
    std::printf("%s\nCommon options:\n%s", kUsageText, kCommonOptionsHelp);
    return kExitOk;
  }
  ServerAddress address;
  std::string error;
  // The port defaults to 443 when HOST carries none.
  if (!ParseServerAddress(*options.server, address, error)) return UsageError(error);
  // With no --host, the certificate is checked against the host part of the server argument.
  const std::string host = options.host ? *options.host : address.host;

  std::vector<Der> anchors;
  for (const std::string& file : options.trust) {
    std::vector<Der> read;
    if (!support::ReadCertificates(file, read, error)) return UsageError(error);
    anchors.insert(anchors.end(), read.begin(), read.end());
  }
  std::string configText;
  if (options.config && !support::ReadWholeFile(*options.config, configText, error)) return UsageError(error);
  std::string settings;
  // false leaves the folder uncreated; identities import passes true only once everything has been
  // read.
  if (!SettingsFolder(false, settings, error)) return UsageError(error);
  // Standard input is read before connecting: a server is not kept waiting
  // for a slow producer, and nothing of it goes out before the verdict.
  std::string input;
  if (isatty(STDIN_FILENO) == 0) {
    // Reads in 16 KiB pieces until fread returns 0, at end of input or on a read error.
    char buffer[16384];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) input.append(buffer, got);
  }

  support::LogLines log(ShowLibraryLog(true), stderr);
  PKI_SetLogCallback(&support::LogLines::Callback, log.Context());
  const SessionGuard guard;
  // The anchors go into the alternate store before PKI_CreateSession, so the session starts with
  // them.
  if (!anchors.empty() && !AddAnchors(anchors)) {
    std::fprintf(stderr, "pkitool connect: the trust anchors could not be added\n");
    return kExitUsage;
  }
  // Zero-initialised, so every field not set below is 0 or null.
  PkiSessionParams params{};
  params.isTls = 1;
  params.useCrls = options.crl ? 1 : 0;
  params.useOcsp = options.ocsp ? 1 : 0;
  params.settingsFolder = settings.c_str();
  // Null means no --config text was given; the usage text says DIR/pki_config is then used.
  params.configText = options.config ? configText.c_str() : nullptr;
  // The variable holds a status, not a session handle.
  if (const uint32_t session = PKI_CreateSession(&params); session != PKI_STATUS_OK) {
    std::fprintf(stderr, "pkitool connect: the session could not be opened (status %u)\n", session);
    return kExitUsage;
  }

  // Declared after guard, so the context is freed before the session is deleted; connection,
  // declared later still, is destroyed before the context.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (context == nullptr || PKI_TlsAttachContext(context.get()) != PKI_STATUS_OK) {
    std::fprintf(stderr, "pkitool connect: TLS could not be set up\n");
    return kExitUsage;
  }
  TlsConnection connection(address, static_cast<int>(options.timeout));
  // host outlives connection, so capturing it by reference holds for every call. On failure the
  // hook fills why and returns false.
  connection.SetPrepare([&host](SSL* ssl, std::string& why) {
    if (PKI_TlsSetHost(ssl, host.c_str()) == PKI_STATUS_OK) return true;
    why = "the host name '" + host + "' could not be set";
    return false;
  });
  const bool opened = connection.Open(context.get(), error);
  char reason[512] = {};
  // Without an SSL object there is no handshake verdict, and PKI_STATUS_NO is used so the result
  // can never count as a refusal.
  const uint32_t verdict =
      connection.ssl() != nullptr ? PKI_TlsGetResult(connection.ssl(), reason, sizeof reason) : static_cast<uint32_t>(PKI_STATUS_NO);
  // Only a failed open with a NOT_VALID verdict is a refusal (exit 1). reason is zero-filled, so
  // it prints empty if the library wrote nothing.
  if (!opened && verdict == PKI_STATUS_NOT_VALID) {
    std::fprintf(stderr, "REFUSED: %s port %s: %s\n", host.c_str(), address.port.c_str(), reason);
    return kExitFailed;
  }
  // Any other failed open, such as a network error or a timeout, ends with exit 2.
  if (!opened) {
    std::fprintf(stderr, "pkitool connect: %s\n", error.c_str());
    return kExitUsage;
  }
  std::fprintf(stderr, "ACCEPTED: %s port %s (%s, %s)\n", host.c_str(), address.port.c_str(),
               connection.peer().c_str(), SSL_get_version(connection.ssl()));
  PrintServerChain(connection.ssl());
  // Flushed so the verdict and chain appear before the server's answer when both streams go to the
  // same terminal.
  std::fflush(stderr);

  // Nothing is sent when standard input was a terminal or empty.
  if (!input.empty() && !connection.Send(input, error)) {
    std::fprintf(stderr, "pkitool connect: %s\n", error.c_str());
    return kExitUsage;
  }
  const bool received = connection.Receive(
      [](const char* data, size_t length) {
        std::fwrite(data, 1, length, stdout);
        // Each piece is flushed as it arrives, so a long-running answer shows up at once.
        std::fflush(stdout);
      },
      error);
  // Closed before received is checked, so the connection is closed on both outcomes.
  connection.Close();
  if (!received) {
    std::fprintf(stderr, "pkitool connect: %s\n", error.c_str());
    return kExitUsage;
  }
  return kExitOk;
}

}  // namespace pkitool
