// pkitool sign --label LABEL --in FILE --out FILE: signs the bytes of a file
// with the private key of a user certificate, as a host application signs
// during client authentication.
//
// The identity label is the text the library's user-certificate functions
// hand out ("CorvaneCert:<name>#SHA1_HASH:<hash>"). The tool finds the user
// certificate with it, picks the matching identity from that certificate's
// store and has the library object sign. A key that is kept under a password
// asks for it on the terminal, or reads it from --password-file; the
// password is never printed and its copies are wiped.
#include "sign_command.h"

#include <fcntl.h>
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
#include "tool_support.h"

namespace pkitool {

namespace {

enum Exit : int { kSigned = 0, kFailed = 1, kUsage = 2 };

constexpr uint32_t kDefaultHashId = 7;  // SHA-256

constexpr const char* kUsageText =
    "usage: pkitool sign --label LABEL --in FILE --out FILE [--hash ID] [--padding N]\n"
    "                    [--settings DIR] [--password-file FILE]\n"
    "\n"
    "Signs the bytes of FILE with the private key of the user certificate whose\n"
    "identity label is LABEL, and writes the raw signature to the --out file.\n"
    "\n"
    "  --label LABEL         identity label, as the library lists it, for example\n"
    "                        \"CorvaneCert:alice#SHA1_HASH:...\", or \"SystemCert:...\"\n"
    "                        for an identity of the system store\n"
    "  --in FILE             the data to sign\n"
    "  --out FILE            where the signature goes (replaced whole)\n"
    "  --hash ID             hash algorithm id (default 7): 1 MD5; 2, 3, 13 SHA-1;\n"
    "                        4 SHA-1 with a DSA key as bare r and s; 5, 6 the input\n"
    "                        is a digest already; 7, 12 SHA-256; 8 SHA-384;\n"
    "                        9 SHA-512; 11 SHA-224\n"
    "  --padding N           912 selects RSASSA-PSS for RSA keys; otherwise\n"
    "                        PKCS #1 v1.5 (default 0)\n"
    "  --settings DIR        settings folder with the stores (default: the user's, ~/.pki)\n"
    "  --password-file FILE  read the key's password from the first line of FILE\n"
    "                        instead of asking on the terminal\n"
    "\n"
    "Exit status: 0 signed, 1 signing failed, 2 usage or input error.\n";

struct Options {
  std::optional<std::string> label, in, out, settings, passwordFile;
  uint32_t hashId = kDefaultHashId;
  uint32_t padding = 0;
  bool help = false;
};

int UsageError(const std::string& message) {
  std::fprintf(stderr, "pkitool sign: %s\n", message.c_str());
  std::fprintf(stderr, "Run 'pkitool sign --help' for the options.\n");
  return kUsage;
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
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    int matched = 0;
    for (auto [name, slot] : {std::pair{"--label", &options.label}, std::pair{"--in", &options.in},
                              std::pair{"--out", &options.out}, std::pair{"--settings", &options.settings},
                              std::pair{"--password-file", &options.passwordFile}}) {
      if ((matched = value(name, *slot)) != 0) {
        if (matched < 0) return UsageError(std::string(name) + " needs a value");
        break;
      }
    }
    if (matched > 0) continue;
    for (auto [name, slot] : {std::pair{"--hash", &options.hashId}, std::pair{"--padding", &options.padding}}) {
      if ((matched = value(name, number)) != 0) {
        if (matched < 0 || !support::ParseNumber(*number, *slot)) return UsageError(std::string(name) + " needs a number");
        break;
      }
    }
    if (matched > 0) continue;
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

 private:
  bool FromFile(std::string& password) {
    std::string contents, error;
    if (!support::ReadWholeFile(*file_, contents, error)) {
      std::fprintf(stderr, "pkitool sign: %s\n", error.c_str());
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

  static bool FromTerminal(uint32_t kind, const char* name, std::string& password) {
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) {
      std::fprintf(stderr, "pkitool sign: a password is needed and there is no terminal; use --password-file\n");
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
};

// Replaces `path` with the bytes: a temporary file beside it, then a rename,
// so that a failed write leaves the old file as it was.
bool WriteWholeFile(const std::string& path, const unsigned char* data, size_t length, std::string& error) {
  const std::string temporary = path + ".tmp-XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  fchmod(fd, 0644);
  size_t written = 0;
  while (written < length) {
    const ssize_t n = write(fd, data + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  const bool ok = written == length && fsync(fd) == 0;
  const int savedErrno = errno;
  close(fd);
  if (!ok || rename(name.data(), path.c_str()) != 0) {
    error = path + ": " + std::strerror(ok ? errno : savedErrno);
    unlink(name.data());
    return false;
  }
  return true;
}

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

}  // namespace

int SignCommand(int argc, char** argv) {
  Options options;
  if (const int status = ParseOptions(argc, argv, options); status != 0) return status;
  if (options.help) {
    std::fputs(kUsageText, stdout);
    return 0;
  }
  std::string data, error;
  if (!support::ReadWholeFile(*options.in, data, error)) return UsageError(error);
  if (data.size() > UINT32_MAX) return UsageError(*options.in + ": too large to sign in one piece");
  if (options.settings) {
    struct stat info {};
    if (stat(options.settings->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      return UsageError("settings folder " + *options.settings + " does not exist");
    }
  }

  // The library's lines go to standard error: standard output stays clean.
  support::LogLines log(false, stderr);
  std::unique_ptr<IPKI, PkiDeleter> pki(PKI_newPKI(nullptr));
  if (pki == nullptr) {
    std::fprintf(stderr, "pkitool sign: the library object could not be created\n");
    return kFailed;
  }
  pki->SetLogCallback(&support::LogLines::Callback, log.Context());
  PkiStoreManager* manager = options.settings ? pki->InitializeStoreManager(options.settings->c_str(), nullptr, 0)
                                              : pki->InitializeUserStoreManager();
  auto failed = [&](const std::string& message) {
    for (const std::string& line : log.Lines()) std::fprintf(stderr, "%s\n", line.c_str());
    std::fprintf(stderr, "pkitool sign: %s\n", message.c_str());
    return kFailed;
  };
  if (manager == nullptr) return failed("the certificate stores could not be opened");

  IUserCertificate* found = nullptr;
  const uint32_t status = pki->FindUserCertificate(options.label->c_str(), &found);
  std::unique_ptr<IUserCertificate> user(found);
  if (status == PKI_STATUS_INVALID_ARGUMENT) return UsageError("'" + *options.label + "' is not an identity label");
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
    return failed("the store failed (status " + std::to_string(exception.code()) + ")");
  } catch (const std::exception& exception) {
    return failed(std::string("the store failed: ") + exception.what());
  }
  if (signature.Len() == 0) return failed("signing failed");
  if (!WriteWholeFile(*options.out, signature.GetData(), signature.Len(), error)) return failed(error);
  return kSigned;
}

}  // namespace pkitool
