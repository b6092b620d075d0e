// pkitool identities and pkitool trust, run as the built binary against
// fresh settings folders. What the tool wrote is checked by reading the
// store files with OpenSSL directly, not only through the tool itself.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/pki_builder.h"
#include "tests/support/process.h"
#include "tests/support/unprivileged.h"

namespace {

using pki::test::ProcessResult;
using pki_test::CertSpec;
using pki_test::KeyType;
using pki_test::PkiBuilder;
using pki_test::TestCert;

// Each byte becomes two upper-case hex digits, high nibble first, with no separators; byte 0x3A
// gives "3A", so a 20-byte SHA-1 digest gives 40 characters and an empty input gives an empty
// string.
std::string Hex(const unsigned char* data, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xF];
  }
  return out;
}

// SHA-1 over the certificate's DER encoding, rendered by Hex. This is the form the tool prints
// after "Added", in list output and in JSON "fingerprint", and the form StoreFile records, so the
// results can be compared as plain strings.
std::string Fingerprint(const X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(cert, EVP_sha1(), digest, &length);
  return Hex(digest, length);
}

// The label a host keeps for an own-store identity: prefix, subject display
// name, marker, Base64 of the SHA-1 of the public key bits.
std::string Label(const X509* cert, const std::string& simpleName) {
  // Only the contents of the subjectPublicKey bit string are hashed, not the whole
  // SubjectPublicKeyInfo, so two certificates with the same key give the same hash part.
  const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(cert);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(ASN1_STRING_get0_data(key), static_cast<size_t>(ASN1_STRING_length(key)), digest);
  // A 20-byte digest encodes to 28 Base64 characters plus a terminating NUL written by
  // EVP_EncodeBlock, so the zeroed 64-byte buffer always holds a proper C string for the cast
  // below.
  unsigned char base64[64] = {};
  EVP_EncodeBlock(base64, digest, sizeof(digest));
  // simpleName is supplied by the caller and has to match the subject's common name as the tool
  // shows it, e.g. "Alice" for "/O=Example/CN=Alice"; the prefix and marker are literal.
  return "CorvaneCert:" + simpleName + "#SHA1_HASH:" + reinterpret_cast<char*>(base64);
}

// With a null output pointer, i2d_PrivateKey allocates the buffer itself; the bytes are copied
// into the string and the buffer freed. The result is a bare DER key, the form passed with --key
// beside a DER certificate.
std::string KeyDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(key, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

// Copies the certificate's DER bytes into a string so they can be written out as a .der file or
// compared byte for byte.
std::string CertDer(const TestCert& cert) {
  const pki_test::Der der = cert.ToDer();
  return std::string(der.begin(), der.end());
}

// A PKCS#12 file as other software writes it (OpenSSL's defaults: AES and
// PBKDF2 for the safe and the key, SHA-256 MAC).
std::string Pkcs12(const TestCert& identity, const char* password, const std::vector<const TestCert*>& extra = {}) {
  // The stack only holds pointers to certificates owned by the TestCert objects, so sk_X509_free
  // below frees the stack alone. The extra certificates end up in the file without a key, which
  // the import reports as further certificates.
  STACK_OF(X509)* ca = sk_X509_new_null();
  for (const TestCert* cert : extra) sk_X509_push(ca, cert->x509());
  // The zeros pick OpenSSL's defaults for the key and certificate encryption, the iteration
  // counts, the MAC iteration and the key type. An empty password gives a file that opens without
  // one.
  PKCS12* p12 = PKCS12_create(password, "test identity", identity.key(), identity.x509(), ca, 0, 0, 0, 0, 0);
  sk_X509_free(ca);
  // The stack is already freed before this throw, so a failed PKCS12_create leaks nothing.
  if (p12 == nullptr) throw std::runtime_error("PKCS12_create");
  unsigned char* der = nullptr;
  const int length = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

// What a store file holds, read with OpenSSL: the certificates with a
// localKeyID (identities) and without one (trusted certificates), and how
// many of the identity keys open with a password.
struct StoreFile {
  // false when the path does not exist; every list below is then empty and keys is 0.
  bool exists = false;
  std::vector<std::string> identities;  // SHA-1 fingerprints, in file order
  // SHA-1 fingerprints of certificate bags without a localKeyID, in file order.
  std::vector<std::string> trusted;
  // Number of key bags of either kind, shrouded or plain, whether or not any password opened them.
  int keys = 0;
  // A password that was never tried, or that opened no key, gives 0, so callers can assert 0
  // without checking the map first.
  int keysOpenedWith(const std::string& password) const {
    auto it = opened.find(password);
    return it == opened.end() ? 0 : it->second;
  }
  // Password to the number of keys it opened. One key under "pw" tried with {"", "pw"} gives
  // opened["pw"] == 1 and no entry for "". A plain key bag counts under every password tried, so
  // the checks for exactly one password only tell keys apart when the keys are shrouded.
  std::map<std::string, int> opened;
};

// The localKeyID attribute is what sorts a certificate bag into identities or trusted; key bags
// are only counted and tried against the passwords.
void CollectBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const std::vector<std::string>& passwords, StoreFile& out) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    const bool hasKeyId = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID) != nullptr;
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_certBag: {
        // get1 hands back a new reference, released right after its fingerprint is taken.
        X509* cert = PKCS12_SAFEBAG_get1_cert(bag);
        (hasKeyId ? out.identities : out.trusted).push_back(Fingerprint(cert));
        X509_free(cert);
        break;
      }
      case NID_pkcs8ShroudedKeyBag:
        ++out.keys;
        // Each candidate password is tried on its own; PKCS8_decrypt returns null when the
        // password does not open the key, and only successes are counted.
        for (const std::string& password : passwords) {
          PKCS8_PRIV_KEY_INFO* info =
              PKCS8_decrypt(PKCS12_SAFEBAG_get0_pkcs8(bag), password.c_str(), static_cast<int>(password.size()));
          if (info != nullptr) ++out.opened[password];
          PKCS8_PRIV_KEY_INFO_free(info);
        }
        break;
      // A plain key bag needs no password, so it is counted as opened for every candidate.
      case NID_keyBag:
        ++out.keys;
        for (const std::string& password : passwords) ++out.opened[password];
        break;
      // Other bag types are ignored, so they change neither the counts nor the lists.
      default:
        break;
    }
  }
}

// The passwords are only tried on shrouded keys. The MAC and any encrypted safe are always opened
// with the empty password, which is what the tool's own store files are expected to use.
StoreFile ReadStore(const std::string& path, const std::vector<std::string>& passwords = {""}) {
  StoreFile out;
  const std::string bytes = pki::test::ReadFile(path);
  // A missing store is a normal result (exists stays false), not an error, so tests can assert
  // that nothing was written.
  if (!std::filesystem::exists(path)) return out;
  out.exists = true;
  const auto* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
  // d2i_PKCS12 advances cursor past what it parsed; only the returned object is used here.
  PKCS12* p12 = d2i_PKCS12(nullptr, &cursor, static_cast<long>(bytes.size()));
  // Bytes that do not parse as PKCS#12 are a hard failure of the calling test, since the tool must
  // never leave such a store behind.
  if (p12 == nullptr) throw std::runtime_error("store file is not PKCS#12: " + path);
  // Recorded as a test failure, but the contents are still read so that the other expectations
  // report as well.
  EXPECT_EQ(PKCS12_verify_mac(p12, "", 0), 1) << "the store's MAC uses the empty password";
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  for (int i = 0; i < sk_PKCS7_num(safes); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes, i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    const int nid = OBJ_obj2nid(safe->type);
    // Plain data safes hold their bags unencrypted.
    if (nid == NID_pkcs7_data) bags = PKCS12_unpack_p7data(safe);
    // Encrypted safes are opened with the empty password; if that fails, bags stays null and the
    // safe adds nothing to the result.
    if (nid == NID_pkcs7_encrypted) bags = PKCS12_unpack_p7encdata(safe, "", 0);
    if (bags != nullptr) CollectBags(bags, passwords, out);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  PKCS12_free(p12);
  return out;
}

// Plain substring search; an empty part is always found.
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Fixture that runs the built tool as a child process with a private home and a fresh settings
// folder per test.
class PkitoolStoresTest : public ::testing::Test {
 protected:
  // A settings folder given with --settings must exist.
  void SetUp() override { ASSERT_EQ(mkdir(settings_.c_str(), 0700), 0); }

  // The tool is looked up next to the test binaries, not on PATH.
  std::string Tool() const { return pki::test::BinaryDir() + "/pkitool"; }

  // The child sees a home of its own, so that nothing outside the test's
  // folder is touched.
  std::map<std::string, std::string> Env() const {
    // Everything the tool could default to (the settings folder under HOME, the XDG state and
    // config folders, TMPDIR) resolves inside dir_. This is why the default store is expected at
    // home/.pki.
    return {{"HOME", dir_.File("home")},
            {"XDG_CONFIG_HOME", dir_.File("home/.config")},
            {"XDG_STATE_HOME", dir_.File("home/.state")},
            {"TMPDIR", dir_.Path()}};
  }

  // The tool path becomes argv[0]; input, when given, is written to the child's standard input.
  ProcessResult Run(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), Tool());
    return pki::test::RunProcess(args, Env(), input);
  }

  // Runs the tool in a session of its own: it has no terminal to ask on.
  ProcessResult RunWithoutTerminal(std::vector<std::string> args) {
    // setsid gives the tool a new session with no controlling terminal, and -w makes setsid wait
    // and pass on the tool's exit code, so exitCode is the tool's own.
    args.insert(args.begin(), {"setsid", "-w", Tool()});
    return pki::test::RunProcess(args, Env());
  }

  // Returns the full path so a file can be made inline inside an argument list.
  std::string Write(const std::string& name, const std::string& content) {
    pki::test::WriteFile(dir_.File(name), content);
    return dir_.File(name);
  }

  std::string IdentityStore() const { return settings_ + "/identity_store.p12"; }
  std::string TrustStore() const { return settings_ + "/trust_store.p12"; }

  // The root is created on first use and then shared, so every leaf of one test has the same
  // issuer and the store's issuer lines and labels are predictable.
  TestCert Leaf(const std::string& cn, KeyType type = KeyType::kEcP256) {
    if (!root_.x509()) root_ = pki_.Root(CertSpec::Ca("/O=Example/CN=Example Root"));
    CertSpec recipe = CertSpec::Leaf("/O=Example/CN=" + cn);
    recipe.keyType = type;
    return pki_.Issue(root_, recipe);
  }

  // Declared before settings_, whose initializer reads dir_; members are initialized in
  // declaration order.
  pki::test::TempDir dir_;
  std::string settings_ = dir_.File("settings");
  PkiBuilder pki_;
  TestCert root_;
};

// --- identities import ---------------------------------------------------------

TEST_F(PkitoolStoresTest, ImportsPkcs12WithPasswordFile) {
  // RSA key plus the root as an extra certificate, so the import must pick the identity and report
  // the root as a further certificate.
  const TestCert alice = Leaf("Alice", KeyType::kRsa2048);
  const std::string p12 = Write("alice.p12", Pkcs12(alice, "s3cret pass", {&root_}));
  // The trailing newline belongs to the file, not the password; the import succeeding shows it is
  // stripped.
  const std::string password = Write("pw", "s3cret pass\n");

  const ProcessResult r = Run({"identities", "import", p12, "--password-file", password, "--settings", settings_});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_TRUE(Contains(r.output, "Imported " + Label(alice.x509(), "Alice"))) << r.output;
  EXPECT_TRUE(Contains(r.output, "1 further certificate of")) << r.output;
  // Both output streams are searched, so the password may not appear in a prompt, message or error
  // either.
  EXPECT_FALSE(Contains(r.output + r.errors, "s3cret")) << "the password is never printed";

  // Tried with both the empty and the import password, to tell which of them the stored key is
  // shrouded under.
  const StoreFile store = ReadStore(IdentityStore(), {"", "s3cret pass"});
  ASSERT_EQ(store.identities.size(), 1u);
  EXPECT_EQ(store.identities[0], Fingerprint(alice.x509()));
  EXPECT_EQ(store.keysOpenedWith("s3cret pass"), 1);
  // The root from the PKCS#12 file is not kept in the identity store, not even as a trusted entry.
  EXPECT_TRUE(store.trusted.empty()) << "the file's CA certificate is not an identity";
  EXPECT_EQ(store.keys, 1);
  // The key kept the import password and did not open with the empty one, so importing did not
  // strip its protection.
  EXPECT_EQ(store.keysOpenedWith(""), 0) << "a key that came protected stays protected";

  // The store is the user's alone.
  struct stat info {};
  ASSERT_EQ(stat(IdentityStore().c_str(), &info), 0);
  // Only the permission bits are compared; 0600 means owner read and write and nothing for group
  // or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(PkitoolStoresTest, WrongPkcs12PasswordLeavesTheStoreUnchanged) {
  const TestCert alice = Leaf("Alice");
  const TestCert bob = Leaf("Bob");
  // A first identity makes the store exist, so "unchanged" below compares real bytes rather than a
  // missing file.
  ASSERT_EQ(Run({"identities", "import", Write("alice.pem", alice.ToPem() + alice.KeyPem()), "--settings", settings_})
                .exitCode,
            0);
  const std::string before = pki::test::ReadFile(IdentityStore());

  const std::string p12 = Write("bob.p12", Pkcs12(bob, "right"));
  const ProcessResult r =
      Run({"identities", "import", p12, "--password-file", Write("pw", "wrong\n"), "--settings", settings_});
  // Exit 1 marks a wrong password, as opposed to 2 for bad input elsewhere in this file.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Contains(r.errors, "wrong password")) << r.errors;
  // Neither the right password nor any part of it leaks into the error.
  EXPECT_FALSE(Contains(r.output + r.errors, "right"));
  // Byte-for-byte equality: the store was not rewritten, not even with the same content.
  EXPECT_EQ(pki::test::ReadFile(IdentityStore()), before);
}

// Only the default settings folder is made, and only when something goes
// into it.
TEST_F(PkitoolStoresTest, DefaultFolderIsMadeOnlyWhenSomethingIsWritten) {
  // No --settings in these runs, so the tool falls back to the default folder under the test's
  // HOME.
  const TestCert bob = Leaf("Bob");
  const std::string p12 = Write("bob.p12", Pkcs12(bob, "right"));
  const std::string folder = dir_.File("home/.pki");
  // The password file has no newline; the import still fails only because the password is wrong.
  ProcessResult r = Run({"identities", "import", p12, "--password-file", Write("pw", "wrong")});
  EXPECT_EQ(r.exitCode, 1) << r.errors;
  EXPECT_FALSE(std::filesystem::exists(folder));
  // Commands that only read must not create the folder, even when it is missing.
  for (const auto& args : std::vector<std::vector<std::string>>{{"identities", "list"}, {"trust", "list"},
                                                                 {"config", "show"}}) {
    r = Run(args);
    EXPECT_EQ(r.exitCode, 0) << args[0] << "\n" << r.errors;
    EXPECT_FALSE(std::filesystem::exists(folder)) << args[0];
  }
  // Running several commands also creates no state folder for logs.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("home/.state"))) << "no log folder nobody asked for";

  // The first successful write is what creates the default folder.
  r = Run({"identities", "import", p12, "--password-file", Write("pw2", "right")});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  // Made for the user alone.
  struct stat info {};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  // 0700: the folder is reachable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(PkitoolStoresTest, PasswordFileTakesOnlyTheFirstLine) {
  const TestCert bob = Leaf("Bob");
  const ProcessResult r = Run({"identities", "import", Write("bob.p12", Pkcs12(bob, "line one")), "--password-file",
                               Write("pw", "line one\r\nline two\n"), "--settings", settings_});
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(ReadStore(IdentityStore()).identities.size(), 1u);
}

TEST_F(PkitoolStoresTest, Pkcs12WithoutPasswordNeedsNoPasswordFile) {
  const TestCert bob = Leaf("Bob");
  const ProcessResult r = RunWithoutTerminal(
      {"identities", "import", Write("bob.p12", Pkcs12(bob, "")), "--settings", settings_});
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(ReadStore(IdentityStore()).identities.size(), 1u);
}

TEST_F(PkitoolStoresTest, PasswordNeededWithoutTerminalIsAnInputError) {
  const TestCert bob = Leaf("Bob");
  const ProcessResult r = RunWithoutTerminal(
      {"identities", "import", Write("bob.p12", Pkcs12(bob, "secret")), "--settings", settings_});
  // No terminal to ask on is an input error (2), and nothing may be written before the question
  // would have been asked.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(Contains(r.errors, "no terminal")) << r.errors;
  EXPECT_FALSE(std::filesystem::exists(IdentityStore()));
}

// The same situation in sign: no terminal to ask for the key's password on
// is an input error too.
TEST_F(PkitoolStoresTest, SignWithoutTerminalForThePasswordIsAnInputError) {
  const TestCert carol = Leaf("Carol");
  // The key is stored shrouded under "key-pass", so signing needs a password and no
  // --password-file is given.
  ASSERT_EQ(Run({"identities", "import", Write("carol.pem", carol.ToPem() + carol.KeyPem()), "--key-password-file",
                 Write("keypw", "key-pass\n"), "--settings", settings_})
                .exitCode,
            0);
  const ProcessResult r = RunWithoutTerminal({"sign", "--label", Label(carol.x509(), "Carol"), "--in",
                                              Write("data", "data"), "--out", dir_.File("sig"), "--settings", settings_});
  EXPECT_EQ(r.exitCode, 2) << r.errors;
  EXPECT_TRUE(Contains(r.errors, "no terminal")) << r.errors;
  // No signature file is left behind when the password cannot be obtained.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("sig")));
}

TEST_F(PkitoolStoresTest, AsksForThePasswordOnTheTerminalWithoutEcho) {
  const TestCert bob = Leaf("Bob");
  const std::string p12 = Write("bob.p12", Pkcs12(bob, "tty-secret"));
  // The tool path comes first because execv below takes argv[0] as the program to run.
  std::vector<std::string> args{Tool(), "identities", "import", p12, "--settings", settings_};
  const auto env = Env();

  int master = -1;
  // forkpty gives the child a pseudo-terminal as its controlling terminal, so the tool finds a
  // terminal to prompt on, unlike RunWithoutTerminal.
  const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The test's HOME and XDG folders are set on top of the inherited environment, matching what
    // Run passes.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    // string::data() is non-const since C++17, which execv's char* array needs; args outlives the
    // exec call.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv failed; _exit leaves at once without running the parent's atexit
    // handlers or flushing copies of its buffers.
    _exit(127);
  }
  // Reads what the terminal shows until `until` appears or the child closes
  // it (EIO); gives up after 60 seconds.
  std::string screen;
  // With a non-empty until, returns true as soon as the screen shows it. With an empty until, it
  // reads to the end and returns true when the child closes the terminal. The 200 ms poll timeout
  // keeps the deadline checked even while nothing arrives.
  const auto readUntil = [&](const std::string& until) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!until.empty() && Contains(screen, until)) return true;
      pollfd fd{master, POLLIN, 0};
      if (poll(&fd, 1, 200) <= 0) continue;
      char buffer[256];
      const ssize_t n = read(master, buffer, sizeof(buffer));
      // Once the child has exited, reading the master side fails (EIO on Linux) or returns 0; that
      // counts as success only when reading to the end.
      if (n <= 0) return until.empty();
      screen.append(buffer, static_cast<size_t>(n));
    }
    return false;
  };
  // The prompt begins with "Password for ", so seeing it means the tool is waiting for input.
  const bool prompted = readUntil("Password for ");
  EXPECT_TRUE(prompted) << screen;
  if (prompted) {
    // The prompt is shown once echo is already off.
    ASSERT_EQ(write(master, "tty-secret\n", 11), 11);
  }
  // Drains the rest of the output so that the "Imported" line lands in screen before the checks
  // below.
  readUntil("");
  close(master);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << screen;
  // Anything typed on a terminal with echo on would be written back to the master and show up in
  // screen.
  EXPECT_FALSE(Contains(screen, "tty-secret")) << "the password was echoed: " << screen;
  EXPECT_TRUE(Contains(screen, "Imported " + Label(bob.x509(), "Bob"))) << screen;
}

TEST_F(PkitoolStoresTest, ImportsPemWithCertificateAndKeyInOneFile) {
  const TestCert carol = Leaf("Carol", KeyType::kEcP256);
  // A chain before the identity's certificate: the key picks its certificate.
  const std::string pem = Write("carol.pem", root_.ToPem() + carol.KeyPem() + carol.ToPem());
  const ProcessResult r = Run({"identities", "import", pem, "--settings", settings_});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_TRUE(Contains(r.output, "Imported " + Label(carol.x509(), "Carol"))) << r.output;
  const StoreFile store = ReadStore(IdentityStore());
  ASSERT_EQ(store.identities.size(), 1u);
  EXPECT_EQ(store.identities[0], Fingerprint(carol.x509()));
}

TEST_F(PkitoolStoresTest, ImportsDerCertificateWithSeparateKey) {
  const TestCert dave = Leaf("Dave", KeyType::kRsa2048);
  // A DER certificate cannot carry its key, so the key comes from a separate bare DER file via
  // --key.
  const ProcessResult r = Run({"identities", "import", Write("dave.der", CertDer(dave)), "--key",
                               Write("dave.key", KeyDer(dave.key())), "--settings", settings_});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(ReadStore(IdentityStore()).identities, std::vector<std::string>{Fingerprint(dave.x509())});
}

TEST_F(PkitoolStoresTest, ImportsEncryptedPemKeyWithPasswordFile) {
  const TestCert erin = Leaf("Erin");
  BIO* bio = BIO_new(BIO_s_mem());
  // Encrypts the key as PKCS#8 under AES-256-CBC with the literal password "pem-pass".
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio, erin.key(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                          const_cast<char*>("pem-pass")),
            1);
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into keyPem before
  // BIO_free.
  const long length = BIO_get_mem_data(bio, &data);
  const std::string keyPem(data, static_cast<size_t>(length));
  BIO_free(bio);

  const std::string cert = Write("erin.pem", erin.ToPem());
  const std::string key = Write("erin.key", keyPem);
  ProcessResult r = Run({"identities", "import", cert, "--key", key, "--password-file", Write("bad", "nope"),
                         "--settings", settings_});
  // A wrong key password is exit 1 as with PKCS#12, and the store file is not created.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Contains(r.errors, "wrong password")) << r.errors;
  EXPECT_FALSE(std::filesystem::exists(IdentityStore()));

  r = Run({"identities", "import", cert, "--key", key, "--password-file", Write("good", "pem-pass"), "--settings",
           settings_});
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(ReadStore(IdentityStore()).identities.size(), 1u);
}

TEST_F(PkitoolStoresTest, KeyPasswordFileShroudsTheStoredKey) {
  const TestCert frank = Leaf("Frank");
  const ProcessResult r =
      Run({"identities", "import", Write("frank.pem", frank.ToPem() + frank.KeyPem()), "--key-password-file",
           Write("keypw", "store-pass\n"), "--settings", settings_});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  // The plain PEM key was shrouded on the way in: it opens with "store-pass" and not with the
  // empty password.
  const StoreFile store = ReadStore(IdentityStore(), {"", "store-pass"});
  ASSERT_EQ(store.keys, 1);
  EXPECT_EQ(store.keysOpenedWith("store-pass"), 1);
  EXPECT_EQ(store.keysOpenedWith(""), 0);
}

TEST_F(PkitoolStoresTest, ImportingTheSameIdentityTwiceKeepsOne) {
  const TestCert gina = Leaf("Gina");
  const std::string pem = Write("gina.pem", gina.ToPem() + gina.KeyPem());
  ASSERT_EQ(Run({"identities", "import", pem, "--settings", settings_}).exitCode, 0);
  const ProcessResult r = Run({"identities", "import", pem, "--settings", settings_});
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  // The second import succeeds with a note naming the subject, and no second entry appears.
  EXPECT_TRUE(Contains(r.output, "Already in the store: CN=Gina, O=Example")) << r.output;
  EXPECT_EQ(ReadStore(IdentityStore()).identities.size(), 1u);
}

TEST_F(PkitoolStoresTest, KeyOfAnotherCertificateIsRefused) {
  const TestCert a = Leaf("A");
  const TestCert b = Leaf("B");
  // Certificate A with the key of B: the pair does not match and is refused as bad input (2), with
  // no store created.
  const ProcessResult r = Run({"identities", "import", Write("mixed.pem", a.ToPem() + b.KeyPem()), "--settings",
                               settings_});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(Contains(r.errors, "does not belong to the certificate")) << r.errors;
  EXPECT_FALSE(std::filesystem::exists(IdentityStore()));
}

// --- identities list -------------------------------------------------------------

TEST_F(PkitoolStoresTest, ListsIdentitiesAsTextAndJson) {
  const TestCert rsa = Leaf("Rsa User", KeyType::kRsa2048);
  CertSpec mailSpec = CertSpec::Leaf("/O=Example/CN=Mail User");
  // Only e-mail protection as extended key usage, to compare with the default leaf's "client
  // authentication".
  mailSpec.extKeyUsage = {NID_email_protect};
  const TestCert mail = pki_.Issue(root_, mailSpec);
  ASSERT_EQ(Run({"identities", "import", Write("a.pem", rsa.ToPem() + rsa.KeyPem()), "--settings", settings_})
                .exitCode,
            0);
  ASSERT_EQ(Run({"identities", "import", Write("b.pem", mail.ToPem() + mail.KeyPem()), "--settings", settings_})
                .exitCode,
            0);

  ProcessResult r = Run({"identities", "list", "--settings", settings_});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  const std::string rsaLabel = Label(rsa.x509(), "Rsa User");
  const std::string mailLabel = Label(mail.x509(), "Mail User");
  // One contiguous block per identity, fields in this order with labels padded to a fixed column;
  // Fingerprint follows further down and is checked separately.
  EXPECT_TRUE(Contains(r.output, rsaLabel + "\n  Store:       own store\n"
                                            "  Subject:     CN=Rsa User, O=Example\n"
                                            "  Issuer:      CN=Example Root, O=Example\n"
                                            "  Key:         RSA 2048\n"
                                            "  Usage:       client authentication\n"
                                            "  Password:    none\n"
                                            "  Serial:      " + rsa.SerialHex() + "\n"))
      << r.output;
  EXPECT_TRUE(Contains(r.output, "  Fingerprint: " + Fingerprint(rsa.x509()) + "\n")) << r.output;
  EXPECT_TRUE(Contains(r.output, mailLabel + "\n")) << r.output;
  EXPECT_TRUE(Contains(r.output, "  Key:         EC 256\n  Usage:       e-mail protection\n")) << r.output;
  // Listing follows store order, which is import order: the RSA identity was imported first.
  EXPECT_LT(r.output.find(rsaLabel), r.output.find(mailLabel)) << "store order";

  r = Run({"identities", "list", "--settings", settings_, "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  // rfind(x, 0) == 0 is a prefix test: the JSON must start with the store path and the first
  // identity's fields in this exact order.
  EXPECT_EQ(r.output.rfind("{\"store\":\"" + IdentityStore() + "\",\"identities\":[{\"label\":\"" + rsaLabel +
                               "\",\"store\":\"own store\",\"subject\":\"CN=Rsa User, O=Example\",\"subjectName\":\"Rsa User\","
                               "\"issuer\":\"CN=Example Root, O=Example\",\"issuerName\":\"Example Root\","
                               "\"keyType\":\"RSA\",\"keyBits\":2048,\"serial\":\"" + rsa.SerialHex() + "\",",
                           0),
            0u)
      << r.output;
  EXPECT_TRUE(Contains(r.output, "\"expired\":false,\"fingerprint\":\"" + Fingerprint(rsa.x509()) +
                                     "\",\"usage\":\"client authentication\",\"needsPassword\":false}"))
      << r.output;
  EXPECT_TRUE(Contains(r.output, "{\"label\":\"" + mailLabel + "\"")) << r.output;
  // The closing "}]}" plus newline shows the e-mail identity is the last entry and the document
  // ends there.
  EXPECT_TRUE(Contains(r.output, "\"usage\":\"e-mail protection\",\"needsPassword\":false}]}\n")) << r.output;
}

TEST_F(PkitoolStoresTest, ListsTheExpiryOfAnExpiredIdentity) {
  CertSpec recipe = CertSpec::Leaf("/O=Example/CN=Old");
  recipe.notBefore = pki_test::UtcTime(2020, 1, 1);
  recipe.notAfter = pki_test::UtcTime(2021, 6, 30, 12, 0, 0);
  // The root is made here directly because Leaf is not used, and Issue needs an issuer.
  root_ = pki_.Root(CertSpec::Ca("/O=Example/CN=Example Root"));
  const TestCert old = pki_.Issue(root_, recipe);
  ASSERT_EQ(Run({"identities", "import", Write("old.pem", old.ToPem() + old.KeyPem()), "--settings", settings_})
                .exitCode,
            0);
  ProcessResult r = Run({"identities", "list", "--settings", settings_});
  // Expiry is printed in UTC with a trailing Z, with "(expired)" when notAfter is in the past;
  // JSON gives the same time and expired true.
  EXPECT_TRUE(Contains(r.output, "  Expires:     2021-06-30T12:00:00Z (expired)\n")) << r.output;
  r = Run({"identities", "list", "--settings", settings_, "--json"});
  EXPECT_TRUE(Contains(r.output, "\"notAfter\":\"2021-06-30T12:00:00Z\",\"expired\":true")) << r.output;
}

TEST_F(PkitoolStoresTest, ListOfAnEmptyFolder) {
  ProcessResult r = Run({"identities", "list", "--settings", settings_});
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  // No store file exists, so the message names the path where one would be; JSON gives an empty
  // identities array.
  EXPECT_EQ(r.output, "No identities in " + IdentityStore() + "\n");
  r = Run({"identities", "list", "--settings", settings_, "--json"});
  EXPECT_EQ(r.output, "{\"store\":\"" + IdentityStore() + "\",\"identities\":[]}\n");
}

TEST_F(PkitoolStoresTest, DefaultSettingsFolderIsTheUsersOwn) {
  const TestCert user = Leaf("Default User");
  // No --settings: the store lands in the default folder under the test's HOME.
  ASSERT_EQ(Run({"identities", "import", Write("u.pem", user.ToPem() + user.KeyPem())}).exitCode, 0);
  const std::string store = dir_.File("home/.pki/identity_store.p12");
  EXPECT_EQ(ReadStore(store).identities, std::vector<std::string>{Fingerprint(user.x509())});
  const ProcessResult r = Run({"identities", "list"});
  EXPECT_TRUE(Contains(r.output, Label(user.x509(), "Default User"))) << r.output;
}

// What is imported without --settings is what pkitool sign finds by label
// without --settings: the signature verifies with the certificate's key.
TEST_F(PkitoolStoresTest, ImportedIdentitySignsWithPkitoolSign) {
  const TestCert signer = Leaf("Signer", KeyType::kRsa2048);
  ASSERT_EQ(Run({"identities", "import", Write("s.pem", signer.ToPem() + signer.KeyPem()), "--key-password-file",
                 Write("keypw", "kept-under")})
                .exitCode,
            0);
  const std::string data = "data to be signed";
  const ProcessResult r = Run({"sign", "--label", Label(signer.x509(), "Signer"), "--in", Write("data", data),
                               "--out", dir_.File("sig"), "--password-file", Write("pw", "kept-under")});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  const std::string signature = pki::test::ReadFile(dir_.File("sig"));
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // The signature is checked over the raw data with SHA-256 and the RSA key's default padding, so
  // it only verifies if the tool signed in that way.
  ASSERT_EQ(EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(signer.x509())), 1);
  EXPECT_EQ(EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()),
            1);
  EVP_MD_CTX_free(context);
}

// --- identities remove -------------------------------------------------------------

TEST_F(PkitoolStoresTest, RemovesAnIdentityByLabel) {
  const TestCert a = Leaf("Keep");
  const TestCert b = Leaf("Drop");
  ASSERT_EQ(Run({"identities", "import", Write("a.pem", a.ToPem() + a.KeyPem()), "--settings", settings_}).exitCode, 0);
  ASSERT_EQ(Run({"identities", "import", Write("b.pem", b.ToPem() + b.KeyPem()), "--settings", settings_}).exitCode, 0);

  const std::string label = Label(b.x509(), "Drop");
  // Output is exactly the label and a newline, with nothing else.
  ProcessResult r = Run({"identities", "remove", label, "--settings", settings_});
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(r.output, "Removed " + label + "\n");
  EXPECT_EQ(ReadStore(IdentityStore()).identities, std::vector<std::string>{Fingerprint(a.x509())});

  // Removing the same label again finds nothing: exit 1, and the remaining identity stays.
  r = Run({"identities", "remove", label, "--settings", settings_});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Contains(r.errors, "no identity with this label")) << r.errors;
  EXPECT_EQ(ReadStore(IdentityStore()).identities.size(), 1u);
}

// Like Fingerprint but with SHA-256: 64 upper-case hex characters, the form accepted by remove.
std::string Sha256Print(const X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(cert, EVP_sha256(), digest, &length);
  return Hex(digest, length);
}

// The subject as "openssl x509 -subject" prints it, "subject=" and all.
std::string OpensslSubject(const std::string& pemFile) {
  // Runs the openssl command from PATH; the output starts with "subject=" and only trailing
  // newlines are cut off.
  const ProcessResult r = pki::test::RunProcess({"openssl", "x509", "-in", pemFile, "-noout", "-subject"});
  std::string line = r.output;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// Besides the label, an identity is named by a subject or a fingerprint,
// when it names exactly one.
TEST_F(PkitoolStoresTest, IdentitiesAreNamedBySubjectOrFingerprint) {
  const TestCert a = Leaf("Alice");
  const TestCert b = Leaf("Bob");
  CertSpec twinSpec = CertSpec::Leaf("/O=Example/CN=Bob");
  // Same subject as Bob but a separate key, so its label differs only in the key hash part.
  const TestCert bobTwin = pki_.Issue(root_, twinSpec);  // same subject, another key
  for (const auto* cert : {&a, &b, &bobTwin}) {
    ASSERT_EQ(Run({"identities", "import", Write("id.pem", cert->ToPem() + cert->KeyPem()), "--settings", settings_})
                  .exitCode,
              0);
  }
  a.WritePem(dir_.File("alice-cert.pem"));
  // As openssl prints the subject.
  ProcessResult r = Run({"identities", "remove", OpensslSubject(dir_.File("alice-cert.pem")), "--settings", settings_});
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(r.output, "Removed " + Label(a.x509(), "Alice") + "\n");
  // Two identities have Bob's subject: nothing goes, both are listed.
  r = Run({"identities", "remove", "CN=Bob, O=Example", "--settings", settings_});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(Contains(r.errors, Label(b.x509(), "Bob")) && Contains(r.errors, Label(bobTwin.x509(), "Bob")))
      << r.errors;
  EXPECT_EQ(ReadStore(IdentityStore()).identities.size(), 2u);
  // By SHA-256 fingerprint.
  r = Run({"identities", "remove", Sha256Print(bobTwin.x509()), "--settings", settings_});
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(ReadStore(IdentityStore()).identities, std::vector<std::string>{Fingerprint(b.x509())});
  // Signing finds the one that is left by its subject.
  r = Run({"sign", "--label", "CN=Bob, O=Example", "--in", Write("data", "data"), "--out", "-", "--settings",
           settings_});
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_FALSE(r.output.empty()) << "the signature goes to standard output";
  r = Run({"identities", "remove", "CN=Nobody", "--settings", settings_});
  EXPECT_EQ(r.exitCode, 1);
  // The message quotes the name given and lists the three ways an identity can be named.
  EXPECT_TRUE(Contains(r.errors, "no identity with the label, subject or fingerprint 'CN=Nobody'")) << r.errors;
}

TEST_F(PkitoolStoresTest, ListShowsWhichKeysNeedAPassword) {
  const TestCert open = Leaf("Open");
  const TestCert locked = Leaf("Locked");
  ASSERT_EQ(Run({"identities", "import", Write("o.pem", open.ToPem() + open.KeyPem()), "--settings", settings_})
                .exitCode,
            0);
  ASSERT_EQ(Run({"identities", "import", Write("l.pem", locked.ToPem() + locked.KeyPem()), "--key-password-file",
                 Write("pw", "key-pass\n"), "--settings", settings_})
                .exitCode,
            0);
  const ProcessResult text = Run({"identities", "list", "--settings", settings_});
  EXPECT_TRUE(Contains(text.output, Label(open.x509(), "Open") + "\n")) << text.output;
  const size_t openAt = text.output.find(Label(open.x509(), "Open"));
  const size_t lockedAt = text.output.find(Label(locked.x509(), "Locked"));
  ASSERT_NE(openAt, std::string::npos);
  ASSERT_NE(lockedAt, std::string::npos);
  // Takes the first Password line at or after a position; this relies on each label's Password
  // line coming before the next label.
  const auto passwordLine = [&](size_t from) {
    const size_t at = text.output.find("  Password:    ", from);
    return text.output.substr(at, text.output.find('\n', at) - at);
  };
  EXPECT_EQ(passwordLine(openAt), "  Password:    none");
  // Only the key imported with --key-password-file is marked as needing a password; JSON shows the
  // same as needsPassword.
  EXPECT_EQ(passwordLine(lockedAt), "  Password:    needed to use the key");
  const ProcessResult json = Run({"identities", "list", "--settings", settings_, "--json"});
  EXPECT_TRUE(Contains(json.output, "\"fingerprint\":\"" + Fingerprint(locked.x509()) +
                                        "\",\"usage\":\"client authentication\",\"needsPassword\":true}"))
      << json.output;
}

// As "openssl x509 -subject" prints it, and by SHA-256 fingerprint.
TEST_F(PkitoolStoresTest, TrustRemoveTakesTheSubjectAsOpensslPrintsIt) {
  // The C=US part gives openssl's printed subject an extra component the tool has to match.
  const TestCert rootA = pki_.Root(CertSpec::Ca("/C=US/O=Example/CN=Root A"));
  const TestCert rootB = pki_.Root(CertSpec::Ca("/C=US/O=Example/CN=Root B"));
  rootA.WritePem(dir_.File("a.pem"));
  ASSERT_EQ(Run({"trust", "add", Write("roots.pem", rootA.ToPem() + rootB.ToPem()), "--settings", settings_}).exitCode, 0);
  const std::string subject = OpensslSubject(dir_.File("a.pem"));
  // Makes sure the openssl output really has the "subject=" prefix, so the removal below tests
  // that form.
  ASSERT_EQ(subject.rfind("subject=", 0), 0u) << subject;
  ProcessResult r = Run({"trust", "remove", subject, "--settings", settings_});
  EXPECT_EQ(r.exitCode, 0) << subject << "\n" << r.errors;
  // Only root A went; the other root stays in the trust store.
  EXPECT_EQ(ReadStore(TrustStore()).trusted, std::vector<std::string>{Fingerprint(rootB.x509())});
  r = Run({"trust", "remove", Sha256Print(rootB.x509()), "--settings", settings_});
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_TRUE(ReadStore(TrustStore()).trusted.empty());
}

TEST_F(PkitoolStoresTest, RemoveRefusesLabelsThatAreNoOwnStoreLabels) {
  const TestCert a = Leaf("Keep");
  ASSERT_EQ(Run({"identities", "import", Write("a.pem", a.ToPem() + a.KeyPem()), "--settings", settings_}).exitCode, 0);
  const std::string label = Label(a.x509(), "Keep");
  // The "#SHA1_HASH:" marker and the valid hash of the imported identity, reused with a wrong
  // prefix below.
  const std::string hash = label.substr(label.find("#SHA1_HASH:"));
  for (const std::string& bad : std::vector<std::string>{"no label at all", "CorvaneCert:Keep#SHA1_HASH:!!!!",
                                 "SystemCert:Keep" + hash}) {
    const ProcessResult r = Run({"identities", "remove", bad, "--settings", settings_});
    EXPECT_NE(r.exitCode, 0) << bad;
    EXPECT_FALSE(r.errors.empty()) << bad;
  }
  // None of these attempts removed the one identity.
  EXPECT_EQ(ReadStore(IdentityStore()).identities.size(), 1u);
}

TEST_F(PkitoolStoresTest, UnreadableStoreIsReportedAndKeptAsItIs) {
  // A PKCS#12 file whose MAC needs a password the store does not know.
  const TestCert other = Leaf("Other");
  std::filesystem::create_directories(settings_);
  // A valid PKCS#12 file whose MAC was made with a password other than the empty one, so the tool
  // cannot verify it.
  pki::test::WriteFile(IdentityStore(), Pkcs12(other, "not the store's"));
  const std::string before = pki::test::ReadFile(IdentityStore());

  ProcessResult r = Run({"identities", "list", "--settings", settings_});
  EXPECT_EQ(r.exitCode, 2);
  // The store path is named followed by the reason; listing is exit 2, not an empty list.
  EXPECT_TRUE(Contains(r.errors, IdentityStore() + ": cannot be read: ")) << r.errors;
  EXPECT_TRUE(Contains(r.errors, "its MAC does not verify")) << r.errors;

  const TestCert user = Leaf("User");
  r = Run({"identities", "import", Write("u.pem", user.ToPem() + user.KeyPem()), "--settings", settings_});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(Contains(r.errors, IdentityStore() + ": cannot be read: ")) << r.errors;
  // Import refuses too and leaves the unreadable file byte-identical instead of replacing it.
  EXPECT_EQ(pki::test::ReadFile(IdentityStore()), before);
}

// --- trust -----------------------------------------------------------------------------

TEST_F(PkitoolStoresTest, TrustAddListRemove) {
  const TestCert rootA = pki_.Root(CertSpec::Ca("/O=Example/CN=Root A"));
  const TestCert rootB = pki_.Root(CertSpec::Ca("/O=Example/CN=Root B"));
  const std::string bundle = Write("roots.pem", rootA.ToPem() + rootB.ToPem());

  ProcessResult r = Run({"trust", "add", bundle, "--settings", settings_});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  // One line per certificate in bundle order, subject followed by the SHA-1 fingerprint in
  // parentheses.
  EXPECT_EQ(r.output, "Added CN=Root A, O=Example (" + Fingerprint(rootA.x509()) + ")\nAdded CN=Root B, O=Example (" +
                          Fingerprint(rootB.x509()) + ")\n");
  EXPECT_EQ(ReadStore(TrustStore()).trusted,
            (std::vector<std::string>{Fingerprint(rootA.x509()), Fingerprint(rootB.x509())}));

  // The same root again, this time as DER, is recognised as already present and not added twice.
  r = Run({"trust", "add", Write("a.der", CertDer(rootA)), "--settings", settings_});
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_TRUE(Contains(r.output, "Already trusted: CN=Root A, O=Example")) << r.output;
  EXPECT_EQ(ReadStore(TrustStore()).trusted.size(), 2u);

  r = Run({"trust", "list", "--settings", settings_});
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  // A root is its own issuer, so the Issuer line carries "(self-issued)"; EC 256 is the default
  // key type of the roots made here.
  EXPECT_TRUE(Contains(r.output, "CN=Root A, O=Example\n  Issuer:      CN=Root A, O=Example (self-issued)\n"
                                 "  Key:         EC 256\n  CA:          yes\n  Serial:      " + rootA.SerialHex()))
      << r.output;
  EXPECT_TRUE(Contains(r.output, "  Fingerprint: " + Fingerprint(rootB.x509()))) << r.output;

  r = Run({"trust", "list", "--settings", settings_, "--json"});
  EXPECT_EQ(r.output.rfind("{\"store\":\"" + TrustStore() + "\",\"certificates\":[{\"subject\":\"CN=Root A, O=Example\"", 0),
            0u)
      << r.output;
  // The last certificate's JSON ends the array and the document, with ca and selfIssued both true.
  EXPECT_TRUE(Contains(r.output, "\"fingerprint\":\"" + Fingerprint(rootB.x509()) + "\",\"ca\":true,\"selfIssued\":true}]}\n"))
      << r.output;

  // By fingerprint, written in lower case with colons.
  std::string colons;
  const std::string print = Fingerprint(rootA.x509());
  // Puts a colon before every pair of hex digits except the first: "AB12CD" becomes "AB:12:CD".
  for (size_t i = 0; i < print.size(); i += 2) colons += (i ? ":" : "") + print.substr(i, 2);
  // Lower-cased after that, so "ab:12:cd": remove has to accept case and colons that the tool
  // never prints.
  for (char& c : colons) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  r = Run({"trust", "remove", colons, "--settings", settings_});
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(ReadStore(TrustStore()).trusted, std::vector<std::string>{Fingerprint(rootB.x509())});

  // By subject, as the list prints it.
  r = Run({"trust", "remove", "CN=Root B, O=Example", "--settings", settings_});
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_TRUE(ReadStore(TrustStore()).trusted.empty());

  // Nothing left to remove: exit 1, and list then shows the empty-store message.
  r = Run({"trust", "remove", "CN=Root B, O=Example", "--settings", settings_});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Contains(r.errors, "no trusted certificate")) << r.errors;
  r = Run({"trust", "list", "--settings", settings_});
  EXPECT_EQ(r.output, "No trusted certificates in " + TrustStore() + "\n");
}

// A bundle of good, corrupt, good: the file is refused whole and the block
// that does not decode is named; nothing is added.
TEST_F(PkitoolStoresTest, TrustAddRefusesABundleWithACorruptBlock) {
  const TestCert rootA = pki_.Root(CertSpec::Ca("/O=Example/CN=Root A"));
  const TestCert rootB = pki_.Root(CertSpec::Ca("/O=Example/CN=Root B"));
  std::string corrupt = rootB.ToPem();
  // Overwrites 8 characters starting 10 characters into the first Base64 line (just after the
  // BEGIN line) with '!', which is not a Base64 character.
  corrupt.replace(corrupt.find('\n') + 10, 8, "!!!!!!!!");  // not Base64 any more
  const std::string first = rootA.ToPem();
  const std::string bundle = Write("bundle.pem", first + corrupt + rootB.ToPem());
  const size_t corruptLine = 1 + static_cast<size_t>(std::count(first.begin(), first.end(), '\n'));

  const ProcessResult r = Run({"trust", "add", bundle, "--settings", settings_});
  EXPECT_EQ(r.exitCode, 2) << r.output << r.errors;
  // Nothing is printed to standard output, so not even the first good certificate was reported as
  // added.
  EXPECT_EQ(r.output, "");
  EXPECT_TRUE(Contains(r.errors, bundle + ": PEM certificate 2 (line " + std::to_string(corruptLine) +
                                     ") does not decode; nothing was taken from the file"))
      << r.errors;
  EXPECT_FALSE(std::filesystem::exists(TrustStore()));

  // The same file from standard input.
  const ProcessResult piped = Run({"trust", "add", "-", "--settings", settings_}, pki::test::ReadFile(bundle));
  EXPECT_EQ(piped.exitCode, 2) << piped.errors;
  EXPECT_FALSE(std::filesystem::exists(TrustStore()));
}

// Trusted as asked, but with a word about what rarely works.
TEST_F(PkitoolStoresTest, TrustAddWarnsAboutExpiredAndNonCaAnchors) {
  CertSpec expiredSpec = CertSpec::Ca("/O=Example/CN=Old Root");
  // Valid from 30 days ago until a day ago, so already expired when added.
  expiredSpec.notBefore = pki_test::Now() - 30 * pki_test::kDay;
  expiredSpec.notAfter = pki_test::Now() - pki_test::kDay;
  const TestCert expired = pki_.Root(expiredSpec);
  const TestCert leaf = Leaf("Server");
  const ProcessResult r =
      Run({"trust", "add", Write("odd.pem", expired.ToPem() + leaf.ToPem()), "--settings", settings_});
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  // Both are stored despite the warnings, which go to standard error.
  EXPECT_EQ(ReadStore(TrustStore()).trusted.size(), 2u);
  EXPECT_TRUE(Contains(r.errors, "warning: CN=Old Root, O=Example has expired")) << r.errors;
  EXPECT_FALSE(Contains(r.errors, "CN=Old Root, O=Example is not a CA")) << r.errors;
  EXPECT_TRUE(Contains(r.errors, "warning: CN=Server, O=Example is not a CA certificate")) << r.errors;
  // Each certificate gets only the warning that applies to it: the expired root is a CA, and the
  // leaf has not expired.
  EXPECT_FALSE(Contains(r.errors, "CN=Server, O=Example has expired")) << r.errors;
}

TEST_F(PkitoolStoresTest, AmbiguousSubjectRemovesNothingWithoutAll) {
  // Two roots with one name (a renewed root with a new key).
  const TestCert first = pki_.Root(CertSpec::Ca("/O=Example/CN=Twin"));
  // Same subject as first but a new key, so the fingerprints differ.
  const TestCert second = pki_.Root(CertSpec::Ca("/O=Example/CN=Twin"));
  ASSERT_EQ(Run({"trust", "add", Write("twins.pem", first.ToPem() + second.ToPem()), "--settings", settings_}).exitCode,
            0);
  ProcessResult r = Run({"trust", "remove", "CN=Twin, O=Example", "--settings", settings_});
  // Removing by the shared subject is ambiguous: exit 2, both fingerprints listed, both stay.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(Contains(r.errors, Fingerprint(first.x509())) && Contains(r.errors, Fingerprint(second.x509())))
      << r.errors;
  EXPECT_EQ(ReadStore(TrustStore()).trusted.size(), 2u);

  // --all removes every certificate the subject names.
  r = Run({"trust", "remove", "CN=Twin, O=Example", "--all", "--settings", settings_});
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_TRUE(ReadStore(TrustStore()).trusted.empty());
}

TEST_F(PkitoolStoresTest, IdentitiesAndTrustKeepToTheirOwnFiles) {
  const TestCert user = Leaf("User");
  ASSERT_EQ(Run({"identities", "import", Write("u.pem", user.ToPem() + user.KeyPem()), "--settings", settings_})
                .exitCode,
            0);
  ASSERT_EQ(Run({"trust", "add", Write("root.pem", root_.ToPem()), "--settings", settings_}).exitCode, 0);
  const StoreFile identities = ReadStore(IdentityStore());
  const StoreFile trust = ReadStore(TrustStore());
  EXPECT_EQ(identities.identities.size(), 1u);
  // The identity store holds only the keyed identity, and the trust store only the root without a
  // key ID.
  EXPECT_TRUE(identities.trusted.empty());
  EXPECT_TRUE(trust.identities.empty());
  EXPECT_EQ(trust.trusted.size(), 1u);
}

// --- usage and bad input -----------------------------------------------------------

struct BadInput {
  // Becomes the generated test name through the name generator below.
  const char* name;
  // "@" followed by a name is turned into that file's path; "@" alone gives the test folder
  // itself.
  std::vector<std::string> args;  // "@name" stands for a file of the test folder
  // Checked as a substring of standard error.
  const char* message;            // part of the error
};

// gtest prints a failing parameter with this instead of a raw byte dump.
void PrintTo(const BadInput& input, std::ostream* out) { *out << input.name; }

class PkitoolStoresBadInputTest : public PkitoolStoresTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(PkitoolStoresBadInputTest, ExitsWithTwoAndChangesNothing) {
  const TestCert user = Leaf("User");
  // Every input a case can refer to is created beforehand; "missing" and "missing.p12" are
  // deliberately absent.
  Write("cert.pem", user.ToPem());
  Write("cert.der", CertDer(user));
  Write("garbage", "this is neither PEM nor DER nor PKCS#12");
  Write("empty", "");
  Write("key.pem", user.KeyPem());
  std::vector<std::string> args;
  // dir_.File("") for "@" gives the folder path, which the FolderAsFile case expects to be
  // refused.
  for (const std::string& arg : GetParam().args) args.push_back(arg[0] == '@' ? dir_.File(arg.substr(1)) : arg);
  // After the command and verb, so that it is never taken as an option's value.
  args.insert(args.begin() + std::min<size_t>(2, args.size()), {"--settings", settings_});
  const ProcessResult r = Run(args);
  EXPECT_EQ(r.exitCode, 2) << r.output << r.errors;
  EXPECT_TRUE(Contains(r.errors, GetParam().message)) << r.errors;
  // The settings folder is still empty, so a failed command leaves no store or temporary file
  // behind.
  EXPECT_TRUE(pki::test::FolderNames(settings_).empty());
}

// The parameter names become the test names, so each must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Cases, PkitoolStoresBadInputTest,
    ::testing::Values(
        BadInput{"NoVerb", {"identities"}, "usage: pkitool identities"},
        BadInput{"UnknownVerb", {"identities", "export"}, "unknown verb 'export'"},
        BadInput{"UnknownTrustVerb", {"trust", "clear"}, "unknown verb 'clear'"},
        BadInput{"UnknownOption", {"identities", "list", "--colour"}, "unknown option '--colour'"},
        BadInput{"JsonOnImport", {"identities", "import", "@cert.pem", "--json"}, "unknown option '--json'"},
        BadInput{"ImportWithoutFile", {"identities", "import"}, "usage: pkitool identities import"},
        BadInput{"ImportTwoFiles", {"identities", "import", "@cert.pem", "@cert.der"}, "usage:"},
        BadInput{"MissingFile", {"identities", "import", "@missing.p12"}, "No such file"},
        BadInput{"GarbageFile", {"identities", "import", "@garbage"}, "not a PKCS#12, PEM or DER file"},
        BadInput{"EmptyFile", {"identities", "import", "@empty"}, "not a PKCS#12, PEM or DER file"},
        BadInput{"PemWithoutKey", {"identities", "import", "@cert.pem"}, "no private key"},
        BadInput{"DerWithoutKey", {"identities", "import", "@cert.der"}, "needs its private key"},
        BadInput{"KeyFileWithoutKey", {"identities", "import", "@cert.der", "--key", "@cert.pem"}, "no private key"},
        BadInput{"MissingPasswordFile", {"identities", "import", "@cert.pem", "--key", "@key.pem", "--key-password-file",
                                         "@missing"}, "No such file"},
        BadInput{"MissingImportPasswordFile", {"identities", "import", "@cert.pem", "--key", "@key.pem",
                                               "--password-file", "@missing"}, "No such file"},
        BadInput{"FolderAsFile", {"identities", "import", "@"}, "not a file"},
        BadInput{"PasswordFileWithoutValue", {"identities", "import", "@cert.pem", "--password-file"}, "needs a file"},
        BadInput{"RemoveWithoutLabel", {"identities", "remove"}, "usage: pkitool identities remove"},
        BadInput{"TrustAddGarbage", {"trust", "add", "@garbage"}, "not a PEM or DER certificate"},
        BadInput{"TrustAddKeyOnly", {"trust", "add", "@key.pem"}, "no certificate"},
        BadInput{"TrustAddMissing", {"trust", "add", "@missing.pem"}, "No such file"},
        BadInput{"TrustRemoveNothing", {"trust", "remove"}, "usage: pkitool trust remove"},
        BadInput{"TrustListArgument", {"trust", "list", "extra"}, "unexpected argument 'extra'"}),
    [](const ::testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

TEST_F(PkitoolStoresTest, HelpOnEveryVerb) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"identities", "--help"}, {"identities", "list", "--help"},
        {"identities", "import", "--help"}, {"identities", "remove", "--help"}, {"trust", "--help"},
        {"trust", "list", "--help"}, {"trust", "add", "--help"}, {"trust", "remove", "--help"}}) {
    const ProcessResult r = Run(args);
    EXPECT_EQ(r.exitCode, 0) << args[0] << " " << args[1];
    // Every help output begins with "usage: pkitool" and the command, and exits 0.
    EXPECT_EQ(r.output.rfind("usage: pkitool " + args[0], 0), 0u) << r.output;
  }
  const ProcessResult r = Run({"--help"});
  // Top-level help lists both commands, padded to the same column.
  EXPECT_TRUE(Contains(r.output, "  identities  ") && Contains(r.output, "  trust       ")) << r.output;
}

// --- stores that cannot be read, others' files, kept passwords -------------

// A copy of the tool, its library and the library's OpenSSL configuration in
// a folder every user may enter: the build tree may lie below a folder that
// only its owner can (a fresh clone in a 0700 temporary folder).
std::string ToolForEveryone(const std::string& tool) {
  namespace fs = std::filesystem;
  // Function-level statics: the folder and the copy are made once per process and stay until it
  // ends.
  static const pki::test::TempDir folder;
  // The folder is opened to group and others for reading and entering; the private temporary
  // folder would otherwise keep another user from reaching the tool.
  static const std::string copy = [&] {
    fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    const fs::path from = fs::path(tool).parent_path();
    // The tool, its shared library and its OpenSSL configuration file are copied together,
    // overwriting any earlier copy.
    for (const char* name : {"pkitool", "libpki.so.1", "nvx_openssl.cnf"}) {
      fs::copy_file(from / name, fs::path(folder.path()) / name, fs::copy_options::overwrite_existing);
    }
    return folder.File("pkitool");
  }();
  return copy;
}

// The tool as user nobody, with a home and a temporary folder of its own.
ProcessResult RunAsNobody(const std::string& tool, const std::string& home, std::vector<std::string> args) {
  // setpriv switches real and effective user to nobody and the group to nogroup, and drops
  // supplementary groups, before running the copied tool; this needs root.
  args.insert(args.begin(),
              {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", ToolForEveryone(tool)});
  // A home, config, state and temporary folder under home, which the caller has to make reachable
  // for nobody.
  return pki::test::RunProcess(args, {{"HOME", home},
                                      {"XDG_CONFIG_HOME", home + "/.config"},
                                      {"XDG_STATE_HOME", home + "/.state"},
                                      {"TMPDIR", home}});
}

// Fixture for the store-file checks, which start from two stores that both already hold an entry.
class PkitoolStoreFilesTest : public PkitoolStoresTest {
 protected:
  // Both stores with one entry each.
  void FillStores() {
    // Sets root_ as a side effect through Leaf; the trust store below gets that same root.
    alice_ = Leaf("Alice");
    ASSERT_EQ(Run({"identities", "import", Write("alice.pem", alice_.ToPem() + alice_.KeyPem()), "--settings",
                   settings_}).exitCode, 0);
    ASSERT_EQ(Run({"trust", "add", Write("root.pem", root_.ToPem()), "--settings", settings_}).exitCode, 0);
  }

  // Every command that reads or changes a store, with the store it touches.
  std::vector<std::pair<std::vector<std::string>, std::string>> StoreCommands() {
    // Files are prepared here so that each command, if it were allowed to proceed, would change or
    // read its store.
    const TestCert bob = Leaf("Bob");
    const std::string p12 = Write("bob.p12", Pkcs12(bob, "pw"));
    const std::string password = Write("bob.pw", "pw\n");
    // A root not yet trusted, so trust add would really write.
    const std::string anchor = Write("other-root.pem", pki_.Root(CertSpec::Ca("/O=Other/CN=Other Root")).ToPem());
    // The remove commands name the root and Alice put in by FillStores, so they would change their
    // store if it were accepted.
    return {{{"trust", "list", "--settings", settings_}, TrustStore()},
            {{"trust", "add", anchor, "--settings", settings_}, TrustStore()},
            {{"trust", "remove", "CN=Example Root, O=Example", "--settings", settings_}, TrustStore()},
            {{"identities", "list", "--settings", settings_}, IdentityStore()},
            {{"identities", "import", p12, "--password-file", password, "--settings", settings_}, IdentityStore()},
            {{"identities", "remove", "CN=Alice, O=Example", "--settings", settings_}, IdentityStore()}};
  }

  TestCert alice_;
};

// A store file that does not parse is an error (exit 2, the reason named)
// and is never written over.
TEST_F(PkitoolStoreFilesTest, DamagedStoreIsAnErrorAndIsKept) {
  FillStores();
  const std::string goodIdentities = pki::test::ReadFile(IdentityStore());
  const std::string goodTrust = pki::test::ReadFile(TrustStore());
  // Captureless lambdas convert to plain function pointers, which lets them sit in one vector of
  // pairs.
  const std::vector<std::pair<const char*, std::string (*)(const std::string&)>> damages = {
      {"truncated by one byte", [](const std::string& whole) { return whole.substr(0, whole.size() - 1); }},
      {"first byte changed",
       [](const std::string& whole) {
         std::string changed = whole;
         // Flips the lowest bit of the first byte, so the file's outer structure no longer parses.
         changed[0] = static_cast<char>(changed[0] ^ 0x01);
         return changed;
       }},
      {"a PEM file",
       [](const std::string&) {
         return std::string("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
       }},
  };
  const auto commands = StoreCommands();
  for (const auto& [name, damage] : damages) {
    for (const auto& [args, path] : commands) {
      SCOPED_TRACE(std::string(name) + ": " + args[0] + " " + args[1]);
      // Both stores are damaged again before every command, so every command meets the same bytes
      // whatever ran before it.
      pki::test::WriteFile(IdentityStore(), damage(goodIdentities));
      pki::test::WriteFile(TrustStore(), damage(goodTrust));
      const std::string before = pki::test::ReadFile(path);
      const ProcessResult r = Run(args);
      EXPECT_EQ(r.exitCode, 2) << r.output << r.errors;
      // The path of the store the command touches is named, with the same reason for all three
      // kinds of damage.
      EXPECT_TRUE(Contains(r.errors, path + ": cannot be read: it is damaged or not a PKCS#12 store")) << r.errors;
      EXPECT_EQ(pki::test::ReadFile(path), before);
    }
  }
}

// Store files that others could have written are refused, with the reason;
// a store that cannot be read is an error. The tool runs as nobody.
TEST_F(PkitoolStoreFilesTest, StoresOthersCouldWriteAreRefused) {
  // Changing files to other owners needs root; without it the test is reported as skipped, not
  // failed.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to arrange other users' files";
  FillStores();
  const std::string home = dir_.File("nobody-home");
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  // nobody has to be able to pass through the test folder to reach its home and the settings
  // folder.
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
  ASSERT_EQ(chown(home.c_str(), pki::test::kNobodyId, pki::test::kNobodyId), 0);
  // The settings folder and both stores belong to nobody, so for the tool they are the running
  // user's own files until a case changes that.
  ASSERT_EQ(chown(settings_.c_str(), pki::test::kNobodyId, pki::test::kNobodyId), 0);
  for (const auto& entry : std::filesystem::directory_iterator(settings_)) {
    ASSERT_EQ(chown(entry.path().c_str(), pki::test::kNobodyId, pki::test::kNobodyId), 0) << entry.path();
  }
  struct Case {
    const char* name;
    mode_t fileMode;
    uid_t fileOwner;
    mode_t folderMode;
    // The expected text after "<store path>: ".
    std::string reason;  // after "<store path>: "
  };
  const uid_t nobody = pki::test::kNobodyId;
  const std::vector<Case> cases = {
      {"writable by others", 0666, nobody, 0700, "refused: it is writable by group or others (mode 0666)"},
      {"writable by group", 0660, nobody, 0700, "refused: it is writable by group or others (mode 0660)"},
      {"owned by another user", 0644, 4321, 0700, "refused: it is owned by uid 4321, not by this user or root"},
      {"in a folder others can write", 0600, nobody, 0777,
       "refused: its folder \"" + settings_ + "\" is writable by group or others (mode 0777)"},
      {"unreadable", 0600, 0, 0700, "cannot be read: Permission denied"},
  };
  const auto commands = StoreCommands();
  for (const Case& c : cases) {
    for (const auto& [args, path] : commands) {
      SCOPED_TRACE(std::string(c.name) + ": " + args[0] + " " + args[1]);
      // Both stores get the case's owner and mode, so a command meets the problem whichever store
      // it opens first.
      for (const std::string& store : {IdentityStore(), TrustStore()}) {
        ASSERT_EQ(chown(store.c_str(), c.fileOwner, c.fileOwner), 0);
        ASSERT_EQ(chmod(store.c_str(), c.fileMode), 0);
      }
      ASSERT_EQ(chmod(settings_.c_str(), c.folderMode), 0);
      const std::string before = pki::test::ReadFile(path);
      std::vector<std::string> asNobody = args;
      const ProcessResult r = RunAsNobody(Tool(), home, asNobody);
      EXPECT_EQ(r.exitCode, 2) << r.output << r.errors;
      EXPECT_TRUE(Contains(r.errors, path + ": " + c.reason)) << r.errors;
      // Refusal leaves the store's bytes as they were.
      EXPECT_EQ(pki::test::ReadFile(path), before);
    }
  }
  // Arranged back as the reader's own: both stores are read again.
  for (const std::string& store : {IdentityStore(), TrustStore()}) {
    ASSERT_EQ(chown(store.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(store.c_str(), 0600), 0);
  }
  ASSERT_EQ(chmod(settings_.c_str(), 0700), 0);
  for (const auto& args : {std::vector<std::string>{"trust", "list", "--settings", settings_},
                           std::vector<std::string>{"identities", "list", "--settings", settings_}}) {
    const ProcessResult r = RunAsNobody(Tool(), home, args);
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    // Both stores hold entries from "O=Example", so each list mentions it.
    EXPECT_TRUE(Contains(r.output, "Example")) << r.output;
  }
}

// A key store that others can read is named on every identities command;
// the next change makes it the user's alone.
TEST_F(PkitoolStoreFilesTest, ReadableKeyStoreIsWarnedAboutAndClosedOnTheNextWrite) {
  FillStores();
  // 0644 and 0604 let others read, 0640 the group; 0600 is the only mode without a warning.
  for (const mode_t mode : {0644, 0640, 0604, 0600}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(IdentityStore().c_str(), mode), 0);
    char text[8];
    // "%04o" prints the mode as the tool writes it: 0640 gives "0640".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    const std::string warning =
        "the key store " + IdentityStore() + " can be read by other users (mode " + text + ")";
    ProcessResult r = Run({"identities", "list", "--settings", settings_});
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_EQ(Contains(r.errors, warning), mode != 0600) << r.errors;

    // A new identity each round, so the import really rewrites the store rather than finding a
    // duplicate.
    const TestCert other = Leaf("Other" + std::to_string(mode));
    r = Run({"identities", "import", Write("other.pem", other.ToPem() + other.KeyPem()), "--settings", settings_});
    EXPECT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_EQ(Contains(r.errors, warning), mode != 0600) << r.errors;
    struct stat info {};
    ASSERT_EQ(stat(IdentityStore().c_str(), &info), 0);
    // The rewrite closed the store to 0600; the next round's chmod opens it again.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

// The password an imported key is kept under.
TEST_F(PkitoolStoresTest, ImportedKeyKeepsThePasswordItCameWith) {
  struct Case {
    const char* name;
    // Null means a PEM file with a plain key instead of a PKCS#12 file.
    const char* filePassword;  // null: a PEM file with a plain key
    std::vector<std::string> options;
    // The single password that opens the stored key; "" means the empty password.
    const char* keptUnder;     // "" for none
    const char* said;
  };
  const std::vector<Case> cases = {
      {"protected PKCS#12", "came-with", {}, "came-with", "Private key stored under the password that opened"},
      {"protected PKCS#12, --no-password", "came-with", {"--no-password"}, "",
       "Private key stored without a password (--no-password)"},
      {"protected PKCS#12, a password for the store", "came-with", {"--key-password-file", "@keypw"}, "for-store",
       "Private key stored under the password of"},
      {"PKCS#12 without a password", "", {}, "", "Private key stored without a password"},
      {"plain PEM key, a password file given anyway", nullptr, {}, "", "Private key stored without a password"},
  };
  // Written once and shared by the case that asks for --key-password-file.
  const std::string keyPassword = Write("keypw", "for-store\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no store, so the store holds exactly this case's one key.
    std::filesystem::remove(IdentityStore());
    const TestCert holder = Leaf("Holder");
    const std::string file = c.filePassword != nullptr ? Write("in.p12", Pkcs12(holder, c.filePassword))
                                                       : Write("in.pem", holder.ToPem() + holder.KeyPem());
    // A password file is always passed, even when the input has no password; it must then not
    // become the key's password.
    std::vector<std::string> args{"identities", "import", file, "--password-file", Write("pw", "came-with\n"),
                                  "--settings", settings_};
    for (const std::string& option : c.options) args.push_back(option == "@keypw" ? keyPassword : option);
    const ProcessResult r = Run(args);
    ASSERT_EQ(r.exitCode, 0) << r.errors;
    EXPECT_TRUE(Contains(r.output, c.said)) << r.output;
    // All three candidates are tried, so keysOpenedWith shows which single one opens the key.
    const StoreFile store = ReadStore(IdentityStore(), {"", "came-with", "for-store"});
    ASSERT_EQ(store.keys, 1);
    for (const char* password : {"", "came-with", "for-store"}) {
      // Exactly the expected password opens it: the third case gives "for-store" == 1 and 0 for ""
      // and "came-with".
      EXPECT_EQ(store.keysOpenedWith(password), std::string(password) == c.keptUnder ? 1 : 0) << password;
    }
  }
  // --no-password together with --key-password-file is a contradiction: exit 2 with the message
  // naming both.
  const ProcessResult r = Run({"identities", "import", Write("x.p12", Pkcs12(Leaf("X"), "p")), "--no-password",
                               "--key-password-file", keyPassword, "--settings", settings_});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_TRUE(Contains(r.errors, "--no-password and --key-password-file exclude each other")) << r.errors;
}

}  // namespace
