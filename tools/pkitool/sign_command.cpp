// pkitool sign --label LABEL --in FILE --out FILE: signs the bytes of a file
// with the private key of a user certificate, as a host application signs
// during client authentication.
//
// The identity label is the text the library's user-certificate functions
// hand out ("CorvaneCert:<name>#SHA1_HASH:<hash>"). The tool finds the user
// certificate with it, picks the matching identity from that certificate's
// store and has the library object sign. A key that is kept under a password
// asks for it on the terminal, or reads it from --password-file; a token's
// PIN likewise, or from --pin-file. Neither is ever printed, and their
// copies are wiped.
#include "sign_command.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nvx/bytes.h"
#include "nvx/cert.h"
#include "pki/ipki.h"
#include "pki/pki.h"
#include "pki/providers.h"
#include "pki/user_certificates.h"
#include "cli.h"
#include "store_tool.h"
#include "tool_support.h"

namespace pkitool {

namespace {

constexpr int kSigned = kExitOk, kFailed = kExitFailed, kUsage = kExitUsage;

constexpr uint32_t kDefaultHashId = 7;  // SHA-256

constexpr const char* kUsageText =
    "usage: pkitool sign --label LABEL --in FILE --out FILE [--hash NAME|ID] [--padding pss|pkcs1]\n"
    "                    [--settings DIR] [--password-file FILE | --pin-file FILE] [--quiet|--verbose]\n"
    "\n"
    "Signs the bytes of FILE with the private key of the user certificate whose\n"
    "identity label is LABEL, and writes the raw signature to the --out file.\n"
    "\n"
    "  --label LABEL         identity label, as the library lists it, for example\n"
    "                        \"CorvaneCert:alice#SHA1_HASH:...\" (\"SystemCert:...\" for the\n"
    "                        system store, \"PKCS11Cert:...\" for a token); or the subject or\n"
    "                        SHA-1/SHA-256 fingerprint of the identity's\n"
    "                        certificate, when it names exactly one\n"
    "  --in FILE             the data to sign (\"-\": standard input)\n"
    "  --out FILE            where the signature goes, replaced whole (\"-\":\n"
    "                        standard output); never the --in file\n"
    "  --hash NAME|ID        sha256 (default), sha384, sha512, sha224, sha1, md5, or\n"
    "                        a hash id: 1 MD5; 2, 3, 13 SHA-1; 4 SHA-1 with a DSA key\n"
    "                        as bare r and s; 5, 6 the input is a digest already;\n"
    "                        7, 12 SHA-256; 8 SHA-384; 9 SHA-512; 11 SHA-224\n"
    "  --padding pss|pkcs1   RSASSA-PSS (also 912) or PKCS #1 v1.5 (also 0, the\n"
    "                        default) for RSA keys\n"
    "  --settings DIR        settings folder with the stores (default: the user's,\n"
    "                        ~/.pki); a folder given must exist\n"
    "  --password-file FILE  read the key's password from the first line of FILE\n"
    "                        instead of asking on the terminal\n"
    "  --pin-file FILE       the same for a token's PIN (a \"PKCS11Cert:...\" label)\n"
    "  --quiet, -q           no library log, not even when signing fails\n"
    "  --verbose, -v         show the library's log as it comes (stderr)\n"
    "\n"
    "Exit status: 0 signed, 1 signing failed (a wrong password, say), 2 usage or\n"
    "input error (no terminal to ask for a password on, too).\n";

struct Options {
  std::optional<std::string> label, in, out, passwordFile;
  uint32_t hashId = kDefaultHashId;
  uint32_t padding = 0;
  bool help = false;
};

int UsageError(const std::string& message) {
  std::fprintf(stderr, "pkitool sign: %s\n", message.c_str());
  std::fprintf(stderr, "Run 'pkitool sign --help' for the options.\n");
  return kUsage;
}

// A hash by name, or one of the library's hash ids.
bool ParseHash(const std::string& text, uint32_t& id) {
  static constexpr std::pair<const char*, uint32_t> kNames[] = {
      {"md5", 1}, {"sha1", 2}, {"sha224", 11}, {"sha256", 7}, {"sha384", 8}, {"sha512", 9}};
  for (const auto& [name, value] : kNames) {
    if (strcasecmp(text.c_str(), name) == 0) {
      id = value;
      return true;
    }
  }
  uint32_t number = 0;
  if (!support::ParseNumber(text, number) || number < 1 || number > 13 || number == 10) return false;
  id = number;
  return true;
}

// RSASSA-PSS ("pss", 912) or PKCS #1 v1.5 ("pkcs1", 0).
bool ParsePadding(const std::string& text, uint32_t& padding) {
  if (text == "pss" || text == "912") {
    padding = 912;
  } else if (text == "pkcs1" || text == "0") {
    padding = 0;
  } else {
    return false;
  }
  return true;
}

int ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name, std::optional<std::string>& out) -> int {
      const std::string prefix = std::string(name) + "=";
      std::string text;
      if (arg == name) {
        if (i + 1 >= argc) return -1;
        text = argv[++i];
      } else if (arg.rfind(prefix, 0) == 0) {
        text = arg.substr(prefix.size());
      } else {
        return 0;
      }
      if (text.empty()) return -1;
      out = text;
      return 1;
    };
    std::optional<std::string> number;
    if (const int common = TakeCommonOption("sign", argc, argv, i); common != 0) {
      if (common < 0) return kUsage;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    int matched = 0;
    for (auto [name, slot] : {std::pair{"--label", &options.label}, std::pair{"--in", &options.in},
                              std::pair{"--out", &options.out},
                              std::pair{"--password-file", &options.passwordFile},
                              std::pair{"--pin-file", &options.passwordFile}}) {
      if ((matched = value(name, *slot)) != 0) {
        if (matched < 0) return UsageError(std::string(name) + " needs a value");
        break;
      }
    }
    if (matched > 0) continue;
    if ((matched = value("--hash", number)) != 0) {
      if (matched < 0 || !ParseHash(*number, options.hashId)) {
        return UsageError("--hash needs sha256, sha384, sha512, sha224, sha1, md5 or a hash id (1-9, 11-13)");
      }
      continue;
    }
    if ((matched = value("--padding", number)) != 0) {
      if (matched < 0 || !ParsePadding(*number, options.padding)) return UsageError("--padding needs pss or pkcs1 (912 or 0)");
      continue;
    }
    return UsageError("unknown argument '" + arg + "'");
  }
  if (options.help) return 0;
  if (!options.label) return UsageError("--label is required");
  if (!options.in) return UsageError("--in is required");
  if (!options.out) return UsageError("--out is required");
  return 0;
}

// Wipes a text that held a password.
void Wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

// Answers the library's password requests from a file (once: a password
// that did not open the key is not offered again) or from the terminal.
class PasswordPrompt final : public IPKIPasswordCallback {
 public:
  explicit PasswordPrompt(std::optional<std::string> file) : file_(std::move(file)) {}

  void LoginStarted(IPKIDlgCancel*) override {}
  void LoginEnded() override {}

  uint32_t GetPassword(uint32_t kind, const char* name, char* buffer, uint32_t* size) override {
    if (buffer == nullptr || size == nullptr || *size == 0) return 0;
    ++asked_;
    std::string password;
    // Room for any password the library takes, so that the text is never
    // moved (leaving a copy behind) while it is read.
    password.reserve(*size + 1);
    const bool answered = file_ ? asked_ == 1 && FromFile(password) : FromTerminal(kind, name, password);
    if (!answered || password.size() + 1 > *size) {
      if (answered) std::fprintf(stderr, "pkitool sign: the password is too long\n");
      Wipe(password);
      return 0;
    }
    std::memcpy(buffer, password.c_str(), password.size() + 1);
    *size = static_cast<uint32_t>(password.size());
    Wipe(password);
    return 1;
  }

  uint32_t Asked() const { return asked_; }
  // Why no password could be had at all (no terminal, an unreadable
  // file); null when one was given.
  const char* Unavailable() const { return unavailable_; }

 private:
  bool FromFile(std::string& password) {
    std::string contents, error;
    if (!support::ReadWholeFile(*file_, contents, error)) {
      std::fprintf(stderr, "pkitool sign: %s\n", error.c_str());
      unavailable_ = "the password file cannot be read";
      return false;
    }
    const size_t length = std::min(contents.find_first_of("\r\n"), contents.size());
    if (length + 1 > password.capacity()) {
      std::fprintf(stderr, "pkitool sign: the password in %s is too long\n", file_->c_str());
      Wipe(contents);
      return false;
    }
    password.append(contents, 0, length);
    Wipe(contents);
    return true;
  }

  bool FromTerminal(uint32_t kind, const char* name, std::string& password) {
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
      unavailable_ = kind == 2 ? "a PIN is needed and there is no terminal; use --pin-file"
                               : "a password is needed and there is no terminal; use --password-file";
      return false;
    }
    const std::string prompt = std::string(kind == 2 ? "PIN" : "Password") + " for " +
                               (name != nullptr && *name != '\0' ? name : "the private key") + ": ";
    (void)!write(tty, prompt.data(), prompt.size());
    termios saved{};
    const bool haveTerminal = tcgetattr(tty, &saved) == 0;
    if (haveTerminal) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    char c = 0;
    bool ok = false, tooLong = false;
    while (read(tty, &c, 1) == 1) {
      if (c == '\n' || c == '\r') {
        ok = true;
        break;
      }
      // Past the room reserved the text would be moved: it is refused instead.
      if (password.size() + 1 >= password.capacity()) {
        tooLong = true;
        continue;
      }
      password.push_back(c);
    }
    c = 0;
    if (haveTerminal) tcsetattr(tty, TCSAFLUSH, &saved);
    (void)!write(tty, "\n", 1);
    close(tty);
    if (tooLong) std::fprintf(stderr, "pkitool sign: the password is too long\n");
    return ok && !tooLong;
  }

  std::optional<std::string> file_;
  uint32_t asked_ = 0;
  const char* unavailable_ = nullptr;
};

struct PkiDeleter {
  void operator()(IPKI* pki) const { PKI_deletePKI(pki); }
};

// The providers of a user certificate's store.
std::vector<X509Provider*> StoresOfType(PkiStoreManager& manager, uint32_t storeType) {
  std::vector<X509Provider*> stores;
  switch (storeType) {
    case PKI_PROVIDER_SYSTEM: stores.push_back(manager.GetMSProvider()); break;
    case PKI_PROVIDER_OWN: stores.push_back(manager.GetCVProvider()); break;
    case PKI_PROVIDER_PKCS11:
      for (uint32_t i = 0; i < manager.GetPkcs11ProviderCount(); ++i) stores.push_back(manager.GetPkcs11Provider(i));
      break;
    default: break;
  }
  return stores;
}

// The identity of `stores` whose public key hash is `hash`, or null.
std::unique_ptr<IdentityRef> FindIdentity(const std::vector<X509Provider*>& stores, const NVX::Bytes& hash) {
  for (X509Provider* store : stores) {
    if (store == nullptr) continue;
    std::unique_ptr<IdentityRef> current(store->nextIdentity(nullptr));
    while (current != nullptr) {
      if (current->getCert().GetPubKeyHash() == hash) return current;
      std::unique_ptr<IdentityRef> next(store->nextIdentity(current.get()));
      current = std::move(next);
    }
  }
  return nullptr;
}

// The label of the one identity, of every store, whose certificate has the
// subject or fingerprint `wanted`. 0 found; 1 none; 2 several (listed).
int ResolveLabel(IPKI& pki, const std::string& wanted, std::string& label) {
  IUserCertificateList* raw = nullptr;
  if (pki.GetUserCertificateList(PKI_STORE_SYSTEM | PKI_STORE_OWN | PKI_STORE_PKCS11, &raw) != PKI_STATUS_OK ||
      raw == nullptr) {
    delete raw;
    return kFailed;
  }
  std::unique_ptr<IUserCertificateList> list(raw);
  std::vector<NVX::Cert> certs;
  std::vector<std::string> labels;
  while (IUserCertificate* cert = list->GetNext()) {
    certs.push_back(cert->GetCert());
    labels.emplace_back(cert->GetIdentityLabel() != nullptr ? cert->GetIdentityLabel() : "");
  }
  const std::vector<size_t> matches = MatchCertificates(certs, wanted);
  if (matches.empty()) return kFailed;
  if (matches.size() > 1) {
    std::fprintf(stderr, "pkitool sign: '%s' names %zu identities; name one by its label or fingerprint:\n",
                 wanted.c_str(), matches.size());
    for (size_t i : matches) std::fprintf(stderr, "  %s\n", labels[i].c_str());
    return kUsage;
  }
  label = labels[matches.front()];
  return kExitOk;
}

}  // namespace

int SignCommand(int argc, char** argv) {
  Options options;
  if (const int status = ParseOptions(argc, argv, options); status != 0) return status;
  if (options.help) {
    std::fputs(kUsageText, stdout);
    return 0;
  }
  // The signature replaces --out whole. When --out is the --in file under
  // any name (the same path, a link to it, another hard link), that would
  // put the signature in place of the data it signs.
  if (*options.in != "-" && *options.out != "-") {
    struct stat in {}, out {};
    if (stat(options.in->c_str(), &in) == 0 && stat(options.out->c_str(), &out) == 0 && in.st_dev == out.st_dev &&
        in.st_ino == out.st_ino) {
      return UsageError("--out '" + *options.out + "' is the --in file '" + *options.in +
                        "'; the signature would replace the data it signs. Name another file for --out");
    }
  }
  std::string data, error;
  if (!support::ReadWholeFile(*options.in, data, error)) return UsageError(error);
  if (data.size() > UINT32_MAX) return UsageError(*options.in + ": too large to sign in one piece");
  std::string folder;
  if (!SettingsFolder(false, folder, error)) return UsageError(error);

  // The library's lines go to standard error: standard output stays clean.
  // They are shown with --verbose, and when signing fails.
  const bool echo = ShowLibraryLog(false);
  support::LogLines log(echo, stderr);
  std::unique_ptr<IPKI, PkiDeleter> pki(PKI_newPKI(nullptr));
  if (pki == nullptr) {
    std::fprintf(stderr, "pkitool sign: the library object could not be created\n");
    return kFailed;
  }
  pki->SetLogCallback(&support::LogLines::Callback, log.Context());
  PkiStoreManager* manager = Common().settings ? pki->InitializeStoreManager(folder.c_str(), nullptr, 0)
                                               : pki->InitializeUserStoreManager();
  auto failed = [&](const std::string& message) {
    if (!echo && !Common().quiet) {
      for (const std::string& line : log.Lines()) std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fprintf(stderr, "pkitool sign: %s\n", message.c_str());
    return kFailed;
  };
  if (manager == nullptr) return failed("the certificate stores could not be opened");

  IUserCertificate* found = nullptr;
  uint32_t status = pki->FindUserCertificate(options.label->c_str(), &found);
  std::unique_ptr<IUserCertificate> user(found);
  if (status == PKI_STATUS_INVALID_ARGUMENT) {
    // Not a label: a subject or a fingerprint that names one identity.
    std::string label;
    if (const int resolved = ResolveLabel(*pki, *options.label, label); resolved != kExitOk) {
      if (resolved == kFailed) return failed("no identity has the label, subject or fingerprint '" + *options.label + "'");
      return resolved;
    }
    found = nullptr;
    status = pki->FindUserCertificate(label.c_str(), &found);
    user.reset(found);
  }
  if (status != PKI_STATUS_OK || user == nullptr) return failed("no identity has the label '" + *options.label + "'");

  PasswordPrompt passwords(options.passwordFile);
  NVX::Bytes signature;
  try {
    std::unique_ptr<IdentityRef> identity = FindIdentity(StoresOfType(*manager, user->GetStoreType()), user->GetPubKeyHash());
    if (identity == nullptr) return failed("no identity has the label '" + *options.label + "'");
    PkiSignRequest request{identity.get(), reinterpret_cast<const unsigned char*>(data.data()),
                           static_cast<uint32_t>(data.size()), options.hashId, options.padding, &passwords};
    signature = pki->SignData(&request);
  } catch (const ProviderException& exception) {
    return failed("the store failed: " + StatusText(exception.code()));
  } catch (const std::exception& exception) {
    return failed(std::string("the store failed: ") + exception.what());
  }
  if (signature.Len() == 0) {
    if (passwords.Unavailable()) {
      std::fprintf(stderr, "pkitool sign: %s\n", passwords.Unavailable());
      return kUsage;
    }
    // A key that asked for a password and still did not sign: the password
    // did not open it.
    if (passwords.Asked() > 0) return failed("wrong password (the password does not open the private key); signing failed");
    return failed("signing failed");
  }
  if (!support::WriteWholeFile(*options.out, signature.GetData(), signature.Len(), 0644, error)) return failed(error);
  return kSigned;
}

}  // namespace pkitool
