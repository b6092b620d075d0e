// pkitool identity-string show|set-filter|set-label|auto.
//
// Every verb reads the line with the library's identity string parser, as a
// host does. `show` also looks the named certificate up among the user
// certificates of the settings folder's stores (the store manager is set up
// over the folder first, and the parser joins it).
#include "identity_string_command.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "pki/identity_string.h"
#include "pki/pki.h"
#include "pki/user_certificates.h"
#include "cli.h"
#include "store_tool.h"
#include "tool_support.h"

namespace pkitool {

namespace {

// Lets the unique_ptr free the parser through PKI_FreeIdentityStringParser, so every return path
// of IdentityStringCommand releases it.
struct ParserFree {
  void operator()(IIdentityStringParser* parser) const { PKI_FreeIdentityStringParser(parser); }
};
using Parser = std::unique_ptr<IIdentityStringParser, ParserFree>;

// Goes to stdout for --help, followed by kCommonOptionsHelp, and to stderr when no verb is given
// or the verb is unknown.
const char kUsage[] =
    "usage: pkitool identity-string show LINE [--settings DIR] [--json]\n"
    "       pkitool identity-string set-filter LINE FILTER\n"
    "       pkitool identity-string set-label LINE LABEL\n"
    "       pkitool identity-string auto LINE\n"
    "\n"
    "Reads or repairs an identity string: the line in which a host application\n"
    "keeps which client certificate a session uses, such as\n"
    "  FILTER:<filter>|CERT:<identity label>   or   CERT:AT_CX (automatic)\n"
    "\n"
    "  show        prints the mode (none, automatic or label), the label and the\n"
    "              filter; for a label, the matching certificate's subject, store\n"
    "              and key type, looked up in the stores of the settings folder.\n"
    "              Exits 1 when the label matches no certificate.\n"
    "  set-filter  prints the line with FILTER as its filter (\"\" removes it).\n"
    "              A filter cannot hold the keywords CERT or FILTER.\n"
    "  set-label   prints the line naming LABEL (\"\" removes the certificate).\n"
    "  auto        prints the line with automatic selection.\n"
    "\n"
    "  --json          print one JSON object (show only)\n";

// Any value other than automatic or label, including an unrecognised one, prints as "none".
const char* ModeName(uint32_t mode) {
  switch (mode) {
    case PKI_CERT_MODE_AUTOMATIC: return "automatic";
    case PKI_CERT_MODE_LABEL: return "label";
    default: return "none";
  }
}

// The store of the certificate an identity string names; "none" when it
// names none.
const char* StoreName(uint32_t store) {
  // Only the three provider values reach support::StoreWord; any other value, as when no
  // certificate was selected, prints as "none".
  switch (store) {
    case PKI_PROVIDER_SYSTEM:
    case PKI_PROVIDER_OWN:
    case PKI_PROVIDER_PKCS11: return support::StoreWord(store);
    default: return "none";
  }
}

// Keeps an absent filter (null) apart from an empty one, which is written as "".
std::string JsonOrNull(const char* text) { return text != nullptr ? JsonString(text) : "null"; }

// Searches the stores only in label mode; the other modes print and exit 0 without resolving a
// folder. In label mode it exits 1 when no certificate matches, after the normal output has been
// printed.
int Show(IIdentityStringParser& parser, const StoreOptions& options) {
  const uint32_t mode = parser.GetCertMode();
  // GetCertLabel may return null, and a copy is needed for c_str and printing, so a missing label
  // becomes "".
  const std::string label = parser.GetCertLabel() != nullptr ? parser.GetCertLabel() : "";
  const char* filter = parser.GetFilter();
  bool found = false;
  if (mode == PKI_CERT_MODE_LABEL) {
    // A folder given by name must exist: a mistyped one would look empty.
    // Nothing is written, so the default folder is not made either.
    std::string folder;
    std::string error;
    if (!SettingsFolder(false, folder, error)) {
      std::fprintf(stderr, "pkitool identity-string show: %s\n", error.c_str());
      return kExitUsage;
    }
    // The session must exist while SelectCertificate searches. It ends with this block, so the
    // certificate details below are read from the parser afterwards.
    StoreSession session(folder);
    found = parser.SelectCertificate(label.c_str()) != 0;
  }
  if (options.json) {
    // The object is left open so the certificate member can be appended. In automatic mode with no
    // filter it reads {"line":…,"mode":"automatic","label":null,"filter":null}.
    std::printf("{\"line\":%s,\"mode\":\"%s\",\"label\":%s,\"filter\":%s", JsonString(parser.GetIdentityString()).c_str(),
                ModeName(mode), mode == PKI_CERT_MODE_LABEL ? JsonString(label).c_str() : "null",
                JsonOrNull(filter).c_str());
    if (found) {
      std::printf(",\"certificate\":{\"subject\":%s,\"store\":\"%s\",\"keyType\":\"%s\"}",
                  JsonString(parser.GetCertDisplayName()).c_str(), StoreName(parser.GetCertStoreType()),
                  KeyTypeName(parser.GetCertKeyType()));
    } else if (mode == PKI_CERT_MODE_LABEL) {
      std::printf(",\"certificate\":null");
    }
    std::printf("}\n");
  } else {
    std::printf("mode:        %s\n", ModeName(mode));
    if (mode == PKI_CERT_MODE_LABEL) std::printf("label:       %s\n", label.c_str());
    std::printf("filter:      %s\n", filter != nullptr ? filter : "(none)");
    if (found) {
      std::printf("certificate: %s\n", parser.GetCertDisplayName());
      std::printf("store:       %s\n", StoreName(parser.GetCertStoreType()));
      std::printf("key type:    %s\n", KeyTypeName(parser.GetCertKeyType()));
    } else if (mode == PKI_CERT_MODE_LABEL) {
      std::printf("certificate: none has this label\n");
    }
  }
  // The message goes to stderr, so stdout still holds the complete JSON object or text block.
  if (mode == PKI_CERT_MODE_LABEL && !found) {
    std::fprintf(stderr, "pkitool identity-string show: no user certificate has the label '%s'\n", label.c_str());
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

int IdentityStringCommand(int argc, char** argv) {
  // With no arguments, usage goes to stderr and the exit is 2; --help or -h as the first argument
  // prints to stdout and exits 0.
  if (argc < 1 || std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0) {
    std::fputs(kUsage, argc < 1 ? stderr : stdout);
    if (argc >= 1) std::fputs(kCommonOptionsHelp, stdout);
    return argc < 1 ? kExitUsage : kExitOk;
  }
  const std::string verb = argv[0];
  StoreOptions options;
  // Only show takes --json; the other verbs pass an empty option mask.
  const uint32_t allowed = verb == "show" ? uint32_t{kOptJson} : 0u;
  if (!ParseStoreOptions("identity-string", argc - 1, argv + 1, allowed, options)) return kExitUsage;
  if (options.help) {
    std::fputs(kUsage, stdout);
    std::fputs(kCommonOptionsHelp, stdout);
    return kExitOk;
  }
  // A folder given by name must exist, as for every command, even where the
  // verb does not read it: a mistyped one would otherwise go unnoticed.
  if (Common().settings) {
    std::string folder;
    std::string error;
    if (!SettingsFolder(false, folder, error)) {
      std::fprintf(stderr, "pkitool identity-string: %s\n", error.c_str());
      return kExitUsage;
    }
  }
  // Positional counts: 1 for show and auto, 2 for set-filter and set-label; 0 marks an unknown
  // verb. The verb is checked only after the options parse.
  const size_t wanted = verb == "show" || verb == "auto" ? 1 : verb == "set-filter" || verb == "set-label" ? 2 : 0;
  if (wanted == 0) {
    std::fprintf(stderr, "pkitool identity-string: unknown verb '%s'\n%s", verb.c_str(), kUsage);
    return kExitUsage;
  }
  if (options.positional.size() != wanted) {
    std::fprintf(stderr, "pkitool identity-string %s: expects %s\n", verb.c_str(),
                 wanted == 1 ? "LINE" : verb == "set-filter" ? "LINE FILTER" : "LINE LABEL");
    return kExitUsage;
  }

  // A null parser exits 1, as a failed operation, not as a usage error.
  Parser parser(PKI_GetIdentityStringParser());
  if (parser == nullptr) {
    std::fprintf(stderr, "pkitool identity-string: out of memory\n");
    return kExitFailed;
  }
  // The line is parsed once. Every verb then reads or edits this parser, and the edited verbs
  // print the rebuilt line at the end.
  parser->Parse(options.positional[0].c_str());
  if (verb == "show") return Show(*parser, options);

  if (verb == "set-filter") {
    const std::string& filter = options.positional[1];
    uint32_t position = 0;
    // An empty FILTER is passed as nullptr, which removes the filter. When the call is refused,
    // position is reported and the exit is 2, as for bad input.
    if (parser->SetFilter(filter.empty() ? nullptr : filter.c_str(), &position) != 0) {
      std::fprintf(stderr,
                   "pkitool identity-string set-filter: the filter cannot hold the keyword at position %u "
                   "(CERT and FILTER end a filter)\n",
                   position);
      return kExitUsage;
    }
  } else if (verb == "set-label") {
    // The label is passed even when empty; per the usage text, "" removes the certificate.
    parser->SetCertLabel(options.positional[1].c_str());
  } else {
    parser->SetCertMode(1);
  }
  // Prints the line rebuilt from the parser's state after the single edit.
  std::printf("%s\n", parser->GetIdentityString());
  return kExitOk;
}

}  // namespace pkitool
