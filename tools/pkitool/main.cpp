// pkitool: the command-line face of libpki.
#include <cstdio>
#include <cstring>
#include <string>

#include "config_command.h"
#include "identities_command.h"
#include "tokens_command.h"
#include "trust_command.h"
#include "sign_command.h"
#include "verify_command.h"
#include "pki/crypto_api.h"
#include "pki/pki.h"

namespace {

void PrintUsage(FILE* out) {
  std::fprintf(out,
               "usage: pkitool <command> [options]\n"
               "\n"
               "commands:\n"
               "  config      show, read and change the settings in pki_config\n"
               "  crypto      show the crypto facade's state (FIPS, group policy, OpenSSL versions)\n"
               "  identities  list, import and remove the identities of the identity store\n"
               "  trust       list, add and remove the certificates of the trust store\n"
               "  sign        sign a file with the private key of a user certificate\n"
               "  tokens      list the PKCS#11 modules, their slots and tokens\n"
               "  verify      validate a certificate, narrating every step, and give a verdict\n"
               "\n"
               "Run 'pkitool <command> --help' for a command's options.\n");
}

void PrintLogLine(const char* line, uint64_t) { std::printf("%s\n", line); }

int CryptoCommand(int argc, char** argv) {
  bool json = false;
  int fips = -1;  // -1: leave the FIPS mode as it is
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf("usage: pkitool crypto [--fips on|off] [--json]\n\n"
                  "Shows the FIPS state of the crypto facade, whether the FIPS group policy is in\n"
                  "force, and the OpenSSL versions the library was built with and runs with.\n\n"
                  "  --fips on|off  switch FIPS mode first, printing the library's log\n"
                  "  --json         print one JSON object\n");
      return 0;
    }
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (std::strcmp(argv[i], "--fips") == 0 && i + 1 < argc &&
               (std::strcmp(argv[i + 1], "on") == 0 || std::strcmp(argv[i + 1], "off") == 0)) {
      fips = std::strcmp(argv[++i], "on") == 0 ? 1 : 0;
    } else {
      std::fprintf(stderr, "pkitool crypto: unknown option '%s'\n", argv[i]);
      return 2;
    }
  }
  ICryptoApi* api = GetCryptoApi();
  if (api == nullptr) {
    std::fprintf(stderr, "pkitool: the crypto facade is not available\n");
    return 1;
  }
  if (fips >= 0) {
    if (!json) PKI_SetLogCallback(&PrintLogLine, 0);
    PKI_SetFIPSMode(static_cast<uint32_t>(fips));
    PKI_SetLogCallback(nullptr, 0);
  }
  const uint32_t policy = PKI_GetFIPSGroupPolicy();
  if (json) {
    std::printf("{\"fipsState\":\"%s\",\"fipsEnabled\":%s,\"groupPolicy\":%s,"
                "\"builtWith\":\"%s\",\"runningWith\":\"%s\"}\n",
                api->GetFIPSStateName(), api->IsFIPSEnabled() ? "true" : "false",
                policy ? "true" : "false", api->GetOpenSSLVersionText(), api->GetCryptoFileVersion());
    return 0;
  }
  std::printf("FIPS state:          %s\n", api->GetFIPSStateName());
  std::printf("FIPS provider active: %s\n", api->IsFIPSEnabled() ? "yes" : "no");
  std::printf("FIPS group policy:   %s\n", policy ? "in force" : "not in force");
  std::printf("Built with:          %s\n", api->GetOpenSSLVersionText());
  std::printf("Running with:        OpenSSL %s\n", api->GetCryptoFileVersion());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    PrintUsage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  const std::string command = argv[1];
  if (command == "config") return ConfigCommand(argc - 2, argv + 2);
  if (command == "crypto") return CryptoCommand(argc - 2, argv + 2);
  if (command == "identities") return pkitool::IdentitiesCommand(argc - 2, argv + 2);
  if (command == "tokens") return pkitool::TokensCommand(argc - 2, argv + 2);
  if (command == "trust") return pkitool::TrustCommand(argc - 2, argv + 2);
  if (command == "sign") return pkitool::SignCommand(argc - 2, argv + 2);
  if (command == "verify") return pkitool::VerifyCommand(argc - 2, argv + 2);
  std::fprintf(stderr, "pkitool: unknown command '%s'\n", command.c_str());
  PrintUsage(stderr);
  return 2;
}
