// pkitool: the command-line face of libpki.
#include <dlfcn.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli.h"
#include "config_command.h"
#include "connect_command.h"
#include "identities_command.h"
#include "identity_string_command.h"
#include "tokens_command.h"
#include "trust_command.h"
#include "sign_command.h"
#include "tool_support.h"
#include "verify_command.h"
#include "pki/crypto_api.h"
#include "pki/pki.h"

namespace {

// The common-options text fills the %s; callers send this to stderr after a usage error and to
// stdout when help was asked for.
void PrintUsage(FILE* out) {
  std::fprintf(out,
               "usage: pkitool [--settings DIR] [--quiet|--verbose] <command> [options]\n"
               "       pkitool --version | --help\n"
               "\n"
               "commands:\n"
               "  config      show, read and change the settings in pki_config\n"
               "  connect     connect to a TLS server that the library validates in the handshake\n"
               "  crypto      show the crypto facade's state (FIPS, group policy, OpenSSL versions)\n"
               "  identities  list, import and remove the identities of the own store\n"
               "  identity-string  read or repair a host's saved choice of client certificate\n"
               "  trust       list, add and remove the trust anchors of the own store\n"
               "  sign        sign a file with the private key of a user certificate\n"
               "  tokens      list the PKCS#11 modules, their slots and tokens\n"
               "  verify      validate a certificate, narrating every step, and give a verdict\n"
               "\n"
               "Common options (before the command or among its options):\n"
               "%s"
               "\n"
               "Results go to stdout; the library's log, notes, warnings and errors to stderr.\n"
               "Exit status: 0 success, 1 a negative answer (not valid, wrong password, not\n"
               "found), 2 a usage or input error. \"-\" as a file argument is stdin (stdout\n"
               "for a file that is written).\n"
               "\n"
               "Run 'pkitool <command> --help' for a command's options.\n",
               pkitool::kCommonOptionsHelp);
}

// The version of the libpki.so this process runs with: the file its soname
// link resolves to is named libpki.so.MAJOR.MINOR.PATCH. The version the
// tool was built with when the file name carries none.
std::string RunningLibraryVersion() {
  // sizeof counts the terminator, so sizeof(kPrefix) - 1 is the prefix length, 10.
  static constexpr char kPrefix[] = "libpki.so.";
  Dl_info info{};
  char resolved[PATH_MAX];
  // dladdr on the address of a library function names the shared object that supplies it, and
  // realpath follows the soname link to the versioned file; if either step fails, the build-time
  // version is used.
  if (dladdr(reinterpret_cast<void*>(&PKI_SetLogCallback), &info) == 0 || info.dli_fname == nullptr ||
      realpath(info.dli_fname, resolved) == nullptr) {
    return PKI_PROJECT_VERSION;
  }
  const std::string path = resolved;
  // find_last_of gives npos when there is no slash, and npos + 1 wraps to 0, so a bare name is
  // kept whole.
  const std::string name = path.substr(path.find_last_of('/') + 1);
  // Falls back when the file is not named libpki.so.* or is exactly "libpki.so." with nothing
  // after it; an unversioned "libpki.so" fails the prefix test.
  if (name.rfind(kPrefix, 0) != 0 || name.size() == sizeof(kPrefix) - 1) return PKI_PROJECT_VERSION;
  // For example, a resolved path of /usr/lib/libpki.so.2.4.1 gives the name "libpki.so.2.4.1", and
  // cutting off the first 10 characters gives "2.4.1".
  return name.substr(sizeof(kPrefix) - 1);
}

void PrintVersion() {
  // When the facade is missing, only the pkitool and libpki line is printed.
  ICryptoApi* api = GetCryptoApi();
  std::printf("pkitool %s (libpki %s)\n", PKI_PROJECT_VERSION, RunningLibraryVersion().c_str());
  if (api != nullptr) {
    std::printf("built with %s\nrunning with OpenSSL %s\n", api->GetOpenSSLVersionText(),
                api->GetCryptoFileVersion());
  }
}

// Only a return value of 1 counts as enabled; any other value reads as off.
bool FipsEnabled(ICryptoApi* api) { return api->IsFIPSEnabled() == 1; }

int CryptoCommand(int argc, char** argv) {
  bool json = false;
  int fips = -1;  // -1: leave the FIPS mode as it is
  for (int i = 0; i < argc; ++i) {
    // Help ends the parse at once, so arguments after it are not checked.
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf("usage: pkitool crypto [--fips on|off] [--json] [--settings DIR] [--quiet|--verbose]\n\n"
                  "Shows the FIPS state of the crypto facade, whether the FIPS group policy is in\n"
                  "force, and the OpenSSL versions the library was built with and runs with.\n\n"
                  "  --fips on|off  switch FIPS mode for this run (the library's log goes to\n"
                  "                 stderr) and print the state read back afterwards; exit\n"
                  "                 status 1 when it is not the state asked for. The switch is\n"
                  "                 not kept: each application sets its own mode, and the group\n"
                  "                 policy forces it on\n"
                  "  --json         print one JSON object\n"
                  "%s",
                  pkitool::kCommonOptionsHelp);
      return 0;
    }
    // A nonzero result means the shared option handler took argv[i]; a negative one means that
    // option was misused.
    if (const int common = pkitool::TakeCommonOption("crypto", argc, argv, i); common != 0) {
      if (common < 0) return pkitool::kExitUsage;
      continue;
    }
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (std::strcmp(argv[i], "--fips") == 0 && i + 1 < argc &&
               (std::strcmp(argv[i + 1], "on") == 0 || std::strcmp(argv[i + 1], "off") == 0)) {
      // The ++i consumes the value, so the loop resumes after "on" or "off".
      fips = std::strcmp(argv[++i], "on") == 0 ? 1 : 0;
    } else if (std::strcmp(argv[i], "--fips") == 0) {
      std::fprintf(stderr, "pkitool crypto: --fips needs 'on' or 'off'\n");
      return pkitool::kExitUsage;
    } else {
      std::fprintf(stderr, "pkitool crypto: unknown option '%s'\n", argv[i]);
      return pkitool::kExitUsage;
    }
  }
  // The settings folder plays no part here; a folder given must still exist.
  std::string folder, error;
  // Only a folder named with --settings is checked, and here only for its existence.
  if (pkitool::Common().settings && !pkitool::SettingsFolder(false, folder, error)) {
    std::fprintf(stderr, "pkitool crypto: %s\n", error.c_str());
    return pkitool::kExitUsage;
  }
  ICryptoApi* api = GetCryptoApi();
  if (api == nullptr) {
    std::fprintf(stderr, "pkitool: the crypto facade is not available\n");
    return pkitool::kExitFailed;
  }
  if (fips >= 0) {
    // The log callback is installed only for the duration of the switch, so the library's lines
    // about the mode change reach stderr; it is then cleared.
    if (pkitool::ShowLibraryLog(true)) PKI_SetLogCallback(&pkitool::support::PrintLogLine, 0);
    PKI_SetFIPSMode(static_cast<uint32_t>(fips));
    PKI_SetLogCallback(nullptr, 0);
  }
  // What counts is the state read back: FIPS mode is on only when the FIPS
  // provider is active and fetches ask for it.
  const bool enabled = FipsEnabled(api);
  // Without --fips, any state counts as reached; for example, --fips off while the read-back state
  // is on gives enabled == false, which is false, so the command exits with status 1.
  const bool reached = fips < 0 || enabled == (fips == 1);
  const uint32_t policy = PKI_GetFIPSGroupPolicy();
  if (json) {
    std::printf("{\"fipsState\":\"%s\",\"fipsEnabled\":%s,\"groupPolicy\":%s,"
                "\"builtWith\":\"%s\",\"runningWith\":\"%s\"",
                api->GetFIPSStateName(), enabled ? "true" : "false", policy ? "true" : "false",
                api->GetOpenSSLVersionText(), api->GetCryptoFileVersion());
    // The request fields are written only when --fips was given, before the object is closed.
    if (fips >= 0) std::printf(",\"requested\":\"%s\",\"reached\":%s", fips == 1 ? "on" : "off", reached ? "true" : "false");
    std::printf("}\n");
  } else {
    std::printf("FIPS state:          %s\n", api->GetFIPSStateName());
    std::printf("FIPS provider active: %s\n", enabled ? "yes" : "no");
    std::printf("FIPS group policy:   %s\n", policy ? "in force" : "not in force");
    std::printf("Built with:          %s\n", api->GetOpenSSLVersionText());
    std::printf("Running with:        OpenSSL %s\n", api->GetCryptoFileVersion());
  }
  // The stated reason depends on the direction: a failed switch on points to the provider, and a
  // failed switch off points to the group policy, or gives no reason when that policy is not in
  // force.
  if (!reached) {
    std::fprintf(stderr, "pkitool crypto: FIPS mode is %s after asking for it %s%s\n", enabled ? "on" : "not on",
                 fips == 1 ? "on" : "off",
                 fips == 1 ? " (the FIPS provider is not available to the library)"
                           : (policy ? " (the FIPS group policy forces it on)" : ""));
    return pkitool::kExitFailed;
  }
  return pkitool::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that closes its end must come out as a failed write with a
  // message, not as a process killed by SIGPIPE without a verdict. The
  // tool owns its signal dispositions; the library leaves them alone.
  std::signal(SIGPIPE, SIG_IGN);
  // Common options may stand before the command.
  int at = 1;
  // Leading common options are consumed until the first argument the handler does not take, which
  // is the command; for example, "pkitool --quiet verify x" leaves at = 2.
  for (; at < argc; ++at) {
    const int common = pkitool::TakeCommonOption("", argc, argv, at);
    if (common < 0) return pkitool::kExitUsage;
    if (common == 0) break;
  }
  // Only common options, or no arguments at all, leaves no command to run.
  if (at >= argc) {
    PrintUsage(stderr);
    return pkitool::kExitUsage;
  }
  const std::string command = argv[at];
  // Accepts the bare word "help" as well as the flag forms.
  if (command == "--help" || command == "-h" || command == "help") {
    PrintUsage(stdout);
    return pkitool::kExitOk;
  }
  if (command == "--version") {
    PrintVersion();
    return pkitool::kExitOk;
  }
  // The subcommand sees only the arguments after its name; with at = 2 and argc = 4, rest is 1 and
  // args starts at argv[3].
  const int rest = argc - at - 1;
  char** args = argv + at + 1;
  if (command == "config") return ConfigCommand(rest, args);
  if (command == "connect") return pkitool::ConnectCommand(rest, args);
  if (command == "crypto") return CryptoCommand(rest, args);
  if (command == "identities") return pkitool::IdentitiesCommand(rest, args);
  if (command == "identity-string") return pkitool::IdentityStringCommand(rest, args);
  if (command == "trust") return pkitool::TrustCommand(rest, args);
  if (command == "sign") return pkitool::SignCommand(rest, args);
  if (command == "tokens") return pkitool::TokensCommand(rest, args);
  if (command == "verify") return pkitool::VerifyCommand(rest, args);
  // Any other word, including an unknown option placed where the command should be, is a usage
  // error.
  std::fprintf(stderr, "pkitool: unknown command '%s'\n", command.c_str());
  PrintUsage(stderr);
  return pkitool::kExitUsage;
}
