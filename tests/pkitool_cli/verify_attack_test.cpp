// pkitool verify against an attacker who makes the certificate file, the
// bundle on standard input or the TLS server (openssl s_server on
// 127.0.0.1): only the genuine chain for the host may come out valid, the
// verdict names the certificate that was checked, the JSON object says what
// the exit status says, and a server that floods or stalls the handshake is
// an input error within --timeout.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pki_builder.h"
#include "tests/support/process.h"
#include "tests/support/silent_listener.h"
#include "tests/support/tls_server.h"

namespace {

using pki::test::ProcessResult;
using pki::test::TlsServer;
using pki_test::CertSpec;
using pki_test::GeneralName;
using pki_test::TestCert;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The lines of `text` that start with `prefix`.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, prefix.size(), prefix) == 0) found.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return found;
}

// `text` as a JSON string's contents (the names here need only quotes and
// backslashes escaped).
std::string JsonEscaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The next connection to `listener`, looking every 100 ms whether `stop`
// is set; -1 once it is.
int NextClient(const pki::test::SilentListener& listener, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd entry{listener.fd(), POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    const int client = accept(listener.fd(), nullptr, nullptr);
    if (client >= 0) return client;
  }
  return -1;
}

// A peer that starts a TLS record (a handshake record of 16384 bytes) and
// then sends its body one byte every 100 ms: the handshake never completes
// while bytes keep arriving.
class TricklingServer {
 public:
  TricklingServer() : thread_([this] { Serve(); }) {}
  ~TricklingServer() {
    stop_ = true;
    thread_.join();
  }
  TricklingServer(const TricklingServer&) = delete;
  TricklingServer& operator=(const TricklingServer&) = delete;
  int port() const { return static_cast<int>(listener_.port()); }

 private:
  void Serve() {
    for (int client = NextClient(listener_, stop_); client >= 0; client = NextClient(listener_, stop_)) {
      const unsigned char header[] = {0x16, 0x03, 0x03, 0x40, 0x00};
      bool open = send(client, header, sizeof header, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof header);
      while (open && !stop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const unsigned char byte = 0x02;
        open = send(client, &byte, 1, MSG_NOSIGNAL) == 1;
      }
      close(client);
    }
  }

  pki::test::SilentListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: starts once the listener is there
};

// A peer that ends every connection early: at once with a reset, after
// reading the ClientHello with an orderly close, after answering it with a
// malformed ServerHello record and a reset (the client's alert meets a
// closed connection), or after sending its whole first flight with `cert`
// (the client's further records meet a closed connection).
class ClosingServer {
 public:
  enum class Mode { kResetAtOnce, kCloseAfterHello, kMalformedReplyThenReset, kCloseAfterServerFlight };
  explicit ClosingServer(Mode mode, const TestCert* cert = nullptr)
      : mode_(mode), cert_(cert), thread_([this] { Serve(); }) {}
  ~ClosingServer() {
    stop_ = true;
    thread_.join();
  }
  ClosingServer(const ClosingServer&) = delete;
  ClosingServer& operator=(const ClosingServer&) = delete;
  std::string Address() const { return "127.0.0.1:" + Port(); }
  std::string Port() const { return std::to_string(listener_.port()); }

 private:
  void Serve() {
    for (int client = NextClient(listener_, stop_); client >= 0; client = NextClient(listener_, stop_)) {
      if (mode_ == Mode::kCloseAfterServerFlight) {
        SendFirstFlight(client);
      } else if (mode_ != Mode::kResetAtOnce) {
        ReadRecord(client);
      }
      if (mode_ == Mode::kMalformedReplyThenReset) {
        // A handshake record holding a ServerHello one byte long.
        const unsigned char reply[] = {0x16, 0x03, 0x03, 0x00, 0x05, 0x02, 0x00, 0x00, 0x01, 0x00};
        (void)send(client, reply, sizeof reply, MSG_NOSIGNAL);
      }
      if (mode_ == Mode::kResetAtOnce || mode_ == Mode::kMalformedReplyThenReset) {
        const linger reset{1, 0};
        setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      }
      close(client);
    }
  }

  // Runs the server side of the handshake over memory buffers until it has
  // answered the ClientHello, and sends that answer.
  void SendFirstFlight(int fd) const {
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (context == nullptr || SSL_CTX_use_certificate(context.get(), cert_->x509()) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), cert_->key()) != 1) {
      return;
    }
    const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);  // the SSL owns both
    SSL_set_accept_state(ssl.get());
    while (BIO_ctrl_pending(out) == 0) {
      const std::vector<unsigned char> record = ReadRecord(fd);
      if (record.empty()) return;
      BIO_write(in, record.data(), static_cast<int>(record.size()));
      if (SSL_do_handshake(ssl.get()) == 1) break;
    }
    char buffer[16384];
    int got = 0;
    while ((got = BIO_read(out, buffer, sizeof buffer)) > 0) {
      if (send(fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got) return;
    }
  }

  // Reads one TLS record (the ClientHello), for at most 10 s; empty when
  // the connection ends first.
  static std::vector<unsigned char> ReadRecord(int fd) {
    std::vector<unsigned char> bytes;
    size_t wanted = 5;
    while (bytes.size() < wanted) {
      pollfd entry{fd, POLLIN, 0};
      if (poll(&entry, 1, 10000) <= 0) return {};
      unsigned char buffer[4096];
      const ssize_t got = recv(fd, buffer, std::min(sizeof buffer, wanted - bytes.size()), 0);
      if (got <= 0) return {};
      bytes.insert(bytes.end(), buffer, buffer + got);
      if (bytes.size() == 5 && wanted == 5) wanted += (static_cast<size_t>(bytes[3]) << 8) | bytes[4];
    }
    return bytes;
  }

  Mode mode_;
  const TestCert* cert_;
  pki::test::SilentListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: starts once the listener is there
};

constexpr const char* kLeaf = "CN=localhost, O=Example, C=US";
constexpr const char* kForged = "CN=localhost, O=Forger, C=US";
constexpr const char* kSelfSigned = "CN=localhost, O=Self, C=US";
constexpr const char* kOther = "CN=other.example.test, O=Example, C=US";
constexpr const char* kIntermediate = "CN=Attack Intermediate, O=Example, C=US";
constexpr const char* kRoot = "CN=Attack Root, O=Example, C=US";
constexpr const char* kCaLeaf = "CN=localhost CA, O=Example, C=US";
constexpr const char* kAddressAsName = "CN=127.0.0.1, O=Example, C=US";
constexpr const char* kAddressEntry = "CN=loopback address, O=Example, C=US";

class VerifyAttackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The genuine PKI: a root trusted through the settings folder, an
    // intermediate, and the server certificate for "localhost".
    root_ = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Attack Root"));
    intermediate_ = builder_.Issue(root_, CertSpec::Ca("/C=US/O=Example/CN=Attack Intermediate", 0));
    leaf_ = builder_.Issue(intermediate_, ForLocalhost("/C=US/O=Example/CN=localhost"));
    CertSpec otherSpec = CertSpec::Leaf("/C=US/O=Example/CN=other.example.test");
    otherSpec.subjectAltNames = {GeneralName::Dns("other.example.test")};
    const TestCert other = builder_.Issue(intermediate_, otherSpec);
    // A CA certificate that names the host, issued by the trusted root.
    CertSpec caLeafSpec = CertSpec::Ca("/C=US/O=Example/CN=localhost CA");
    caLeafSpec.subjectAltNames = {GeneralName::Dns("localhost")};
    caLeafSpec.extKeyUsage = {NID_server_auth};
    const TestCert caLeaf = builder_.Issue(root_, caLeafSpec);
    // The loopback address spelled as a DNS name (and common name), and
    // the address in an iPAddress entry.
    CertSpec addressAsNameSpec = CertSpec::Leaf("/C=US/O=Example/CN=127.0.0.1");
    addressAsNameSpec.subjectAltNames = {GeneralName::Dns("127.0.0.1")};
    const TestCert addressAsName = builder_.Issue(intermediate_, addressAsNameSpec);
    CertSpec addressEntrySpec = CertSpec::Leaf("/C=US/O=Example/CN=loopback address");
    addressEntrySpec.subjectAltNames = {GeneralName::Ip("127.0.0.1")};
    const TestCert addressEntry = builder_.Issue(intermediate_, addressEntrySpec);

    // The attacker's: a root with the trusted root's name and a key of its
    // own, a leaf for "localhost" under it, a self-signed leaf for
    // "localhost", and one whose name carries a forged verdict line.
    const TestCert fakeRoot = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Attack Root"));
    const TestCert forged = builder_.Issue(fakeRoot, ForLocalhost("/C=US/O=Forger/CN=localhost"));
    const TestCert selfSigned = builder_.Root(ForLocalhost("/C=US/O=Self/CN=localhost"));
    pki_test::Name injected;
    injected.Add("C", "US").Add("CN", std::string("x\nVerdict: valid (certificate ") + kLeaf + ")\n");
    const TestCert newline = builder_.Root(ForLocalhost(injected));

    const std::vector<std::pair<std::string, const TestCert*>> files = {
        {"root", &root_},     {"intermediate", &intermediate_}, {"leaf", &leaf_},
        {"other", &other},    {"ca-leaf", &caLeaf},             {"fake-root", &fakeRoot},
        {"forged", &forged},  {"self-signed", &selfSigned},     {"newline", &newline},
        {"address-as-name", &addressAsName}, {"address-entry", &addressEntry}};
    for (const auto& [name, cert] : files) {
      cert->WritePem(File(name + ".pem"));
      cert->WriteKeyPem(File(name + ".key"));
      pem_[name] = cert->ToPem();
    }
    // More certificates than a TLS client takes in one handshake message.
    std::string flood;
    for (int i = 0; i < 400; ++i) flood += intermediate_.ToPem();
    pki_test::WriteFile(File("flood.pem"), flood);

    std::filesystem::create_directories(settings_);
    const ProcessResult added = Run({"trust", "add", File("root.pem"), "--settings", settings_});
    ASSERT_EQ(added.exitCode, 0) << added.errors;
  }

  static CertSpec ForLocalhost(const pki_test::Name& subject) {
    CertSpec recipe = CertSpec::Leaf(subject);
    recipe.subjectAltNames = {GeneralName::Dns("localhost")};
    return recipe;
  }

  std::string File(const std::string& name) const { return dir_.File(name); }

  // The PEM texts of the named certificates, one after the other.
  std::string Bundle(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += pem_.at(name);
    return text;
  }

  ProcessResult Run(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), pki::test::BinaryDir() + "/pkitool");
    return pki::test::RunProcess(args, {{"HOME", File("home")}, {"TMPDIR", dir_.Path()}}, input);
  }

  // Runs the verification as text and as JSON and checks both against the
  // expected exit status and the certificate the verdict must name.
  void Expect(const std::string& name, const std::vector<std::string>& args, const std::string& input,
              int exitCode, const std::string& checked) {
    std::vector<std::string> full = {"verify"};
    full.insert(full.end(), args.begin(), args.end());
    full.insert(full.end(), {"--settings", settings_});
    const ProcessResult text = Run(full, input);
    EXPECT_EQ(text.exitCode, exitCode) << name << "\n" << text.output << text.errors;
    const std::vector<std::string> verdicts = LinesStartingWith(text.output, "Verdict: ");
    if (exitCode == 2) {
      EXPECT_TRUE(verdicts.empty()) << name << "\n" << text.output;
      EXPECT_FALSE(text.errors.empty()) << name;
    } else {
      // Exactly one verdict line, about the certificate that was checked.
      ASSERT_EQ(verdicts.size(), 1u) << name << "\n" << text.output;
      const std::string expected =
          exitCode == 0 ? "Verdict: valid (certificate " + checked + ")" : "Verdict: not valid: ";
      EXPECT_EQ(verdicts[0].rfind(expected, 0), 0u) << name << "\n" << verdicts[0];
      EXPECT_TRUE(Contains(verdicts[0], "(certificate " + checked + ")")) << name << "\n" << verdicts[0];
    }

    full.push_back("--json");
    const ProcessResult json = Run(full, input);
    EXPECT_EQ(json.exitCode, exitCode) << name << " --json\n" << json.output << json.errors;
    if (exitCode == 2) {
      EXPECT_EQ(json.output, "") << name;
      return;
    }
    EXPECT_EQ(Contains(json.output, ",\"valid\":true,\"verdict\":\"valid\""), exitCode == 0)
        << name << "\n" << json.output;
    EXPECT_EQ(Contains(json.output, ",\"valid\":false,\"verdict\":\"not valid: "), exitCode == 1)
        << name << "\n" << json.output;
    EXPECT_TRUE(Contains(json.output, ",\"subject\":\"" + JsonEscaped(checked) + "\",\"valid\":"))
        << name << "\n" << json.output;
  }

  pki_test::TempDir dir_;
  pki_test::PkiBuilder builder_;
  TestCert root_, intermediate_, leaf_;
  std::map<std::string, std::string> pem_;
  std::string settings_ = dir_.File("settings");
};

// A certificate file or bundle that the attacker wrote: what it holds
// decides nothing about trust, and the certificate checked is the one named.
TEST_F(VerifyAttackTest, CertificateFilesAndBundles) {
  struct Case {
    const char* name;
    std::vector<std::string> bundle;  // certificates in file order
    int exitCode;
    const char* checked;
    std::vector<std::string> trust = {};  // --trust files instead of the stores' anchors
  };
  const std::vector<Case> cases = {
      {"genuine leaf and intermediate", {"leaf", "intermediate"}, 0, kLeaf},
      {"genuine bundle that starts with its CA", {"intermediate", "leaf"}, 0, kLeaf},
      // The trusted root in the bundle lends nothing to a leaf it did not sign.
      {"trusted root first, forged leaf second", {"root", "forged"}, 1, kForged},
      {"root with the trusted name first, forged leaf second", {"fake-root", "forged"}, 1, kForged},
      {"forged leaf with the genuine intermediate and root", {"forged", "intermediate", "root"}, 1, kForged},
      // A self-signed end-entity certificate is no CA: it is the one checked,
      // not the genuine leaf behind it.
      {"self-signed leaf first, genuine chain after", {"self-signed", "leaf", "intermediate"}, 1, kSelfSigned},
      // Two end-entity certificates: the first is the one checked.
      {"leaf for another host first, genuine leaf second", {"other", "leaf", "intermediate"}, 1, kOther},
      {"CA certificates only", {"intermediate", "root"}, 1, kIntermediate},
      // Anchors named with --trust are the only ones: the stores' root no
      // longer counts, and the named one does.
      {"genuine chain, another root named with --trust", {"leaf", "intermediate"}, 1, kLeaf, {"fake-root"}},
      {"the root named with --trust in the bundle", {"leaf", "intermediate", "root"}, 1, kLeaf, {"fake-root"}},
      {"forged leaf, its root named with --trust", {"forged"}, 0, kForged, {"fake-root"}},
  };
  for (const Case& c : cases) {
    pki_test::WriteFile(File("bundle.pem"), Bundle(c.bundle));
    std::vector<std::string> args = {File("bundle.pem"), "--host", "localhost"};
    for (const std::string& anchor : c.trust) args.insert(args.end(), {"--trust", File(anchor + ".pem")});
    Expect(c.name, args, "", c.exitCode, c.checked);
  }
  // The note names the certificate that is checked instead of the first.
  pki_test::WriteFile(File("bundle.pem"), Bundle({"intermediate", "leaf"}));
  const ProcessResult noted = Run({"verify", File("bundle.pem"), "--host", "localhost", "--settings", settings_});
  EXPECT_TRUE(Contains(noted.errors, std::string("starts with the CA certificate ") + kIntermediate +
                                         "; checking the end-entity certificate " + kLeaf + " that follows it"))
      << noted.errors;
  pki_test::WriteFile(File("bundle.pem"), Bundle({"self-signed", "leaf", "intermediate"}));
  const ProcessResult unnoted = Run({"verify", File("bundle.pem"), "--host", "localhost", "--settings", settings_});
  EXPECT_FALSE(Contains(unnoted.errors, "starts with the CA certificate")) << unnoted.errors;
}

// A CA whose name constraints permit only the addresses 192.168.0.0/16
// binds every address a certificate under it is accepted for: an address
// spelled as a DNS name, as a wildcard or as the common name matches no
// host, and an iPAddress entry outside the range fails validation. With
// the strict profile off and on.
TEST_F(VerifyAttackTest, AddressHostsUnderAddressConstraints) {
  CertSpec caSpec = CertSpec::Ca("/C=US/O=Example/CN=Address Constrained CA", 0);
  caSpec.extraExtensions = {{"nameConstraints", "critical,permitted;IP:192.168.0.0/255.255.0.0"}};
  const TestCert ca = builder_.Issue(root_, caSpec);
  struct Case {
    const char* name;
    std::vector<GeneralName> altNames;  // of a leaf with the subject below
    const char* host;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"an outside address as a DNS name", {GeneralName::Dns("10.9.8.7")}, "10.9.8.7", 1},
      {"a wildcard over an outside address", {GeneralName::Dns("*.9.8.7")}, "10.9.8.7", 1},
      {"an outside address as the common name", {GeneralName::Email("admin@example.net")}, "10.9.8.7", 1},
      {"an outside address as an IPv6 DNS name", {GeneralName::Dns("2001:db8::7")}, "2001:db8::7", 1},
      {"an outside address in an iPAddress entry", {GeneralName::Ip("10.9.8.7")}, "10.9.8.7", 1},
      {"an inside address in an iPAddress entry", {GeneralName::Ip("192.168.1.5")}, "192.168.1.5", 0},
  };
  pki_test::WriteFile(File("strict.conf"), "StrictCertificateChecks = 1\n");
  for (const Case& c : cases) {
    CertSpec leafSpec = CertSpec::Leaf("/C=US/O=Example/CN=10.9.8.7");
    leafSpec.subjectAltNames = c.altNames;
    const TestCert leaf = builder_.Issue(ca, leafSpec);
    pki_test::WriteFile(File("bundle.pem"), leaf.ToPem() + ca.ToPem());
    for (const bool strict : {false, true}) {
      std::vector<std::string> args = {File("bundle.pem"), "--host", c.host};
      if (strict) args.insert(args.end(), {"--config", File("strict.conf")});
      Expect(std::string(c.name) + (strict ? " (strict)" : ""), args, "", c.exitCode, "CN=10.9.8.7, O=Example, C=US");
    }
  }
}

// A CA whose name constraints exclude victim.corp.example, victim.example
// and the subdomains of victim.example binds the names that could match
// them: a wildcard or a partial wildcard that can stand for the excluded
// host (the certificate is refused whatever host it is checked for), and a
// name with a trailing dot. With the strict profile off and on; the names
// that cannot match an excluded host pass, and a host with one trailing dot
// is the host without it.
TEST_F(VerifyAttackTest, DnsHostsUnderExcludedSubtrees) {
  CertSpec caSpec = CertSpec::Ca("/C=US/O=Example/CN=Name Constrained CA", 0);
  caSpec.extraExtensions = {
      {"nameConstraints",
       "critical,excluded;DNS:victim.corp.example,excluded;DNS:victim.example,excluded;DNS:.victim.example"}};
  const TestCert ca = builder_.Issue(root_, caSpec);
  struct Case {
    const char* name;
    const char* altName;
    const char* host;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {"a wildcard over the excluded host", "*.corp.example", "victim.corp.example", 1},
      {"a wildcard over the excluded host, checked for another", "*.corp.example", "other.corp.example", 1},
      {"a partial wildcard over the excluded host", "v*.corp.example", "victim.corp.example", 1},
      {"the excluded host with a trailing dot", "victim.example.", "victim.example.", 1},
      {"an excluded subdomain with a trailing dot", "a.victim.example.", "a.victim.example.", 1},
      {"a wildcard beside the excluded hosts", "*.other.example", "www.other.example", 0},
      {"a host with a trailing dot", "www.example", "www.example.", 0},
  };
  pki_test::WriteFile(File("strict.conf"), "StrictCertificateChecks = 1\n");
  for (const Case& c : cases) {
    CertSpec leafSpec = CertSpec::Leaf("/C=US/O=Example/CN=edge host");
    leafSpec.subjectAltNames = {GeneralName::Dns(c.altName)};
    const TestCert leaf = builder_.Issue(ca, leafSpec);
    pki_test::WriteFile(File("bundle.pem"), leaf.ToPem() + ca.ToPem());
    for (const bool strict : {false, true}) {
      std::vector<std::string> args = {File("bundle.pem"), "--host", c.host};
      if (strict) args.insert(args.end(), {"--config", File("strict.conf")});
      Expect(std::string(c.name) + (strict ? " (strict)" : ""), args, "", c.exitCode, "CN=edge host, O=Example, C=US");
    }
  }
}

// Standard input holds what the attacker piped in: text around PEM blocks
// is passed over, a block that does not decode or bytes that are no
// certificate stop the run before any verdict.
TEST_F(VerifyAttackTest, StandardInput) {
  const std::string genuine = Bundle({"leaf", "intermediate"});
  struct Case {
    const char* name;
    std::string input;
    int exitCode;
    const char* checked;
  };
  const std::vector<Case> cases = {
      {"genuine chain", genuine, 0, kLeaf},
      {"genuine chain among text", "subject=whatever\n" + pem_.at("leaf") + "\nnotes\n" + pem_.at("intermediate") + "tail",
       0, kLeaf},
      {"forged leaf behind the trusted root", Bundle({"root", "forged"}), 1, kForged},
      {"a block that does not decode after the leaf",
       genuine + "-----BEGIN CERTIFICATE-----\nnot*base64\n-----END CERTIFICATE-----\n", 2, ""},
      {"a block that never ends", pem_.at("leaf") + "-----BEGIN CERTIFICATE-----\nMIIB\n", 2, ""},
      {"a key block only", "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n", 2, ""},
      {"binary garbage", std::string("\x30\x82\xff\xff\x00\x01garbage", 12), 2, ""},
      {"nothing", "", 2, ""},
  };
  for (const Case& c : cases) Expect(c.name, {"-", "--host", "localhost"}, c.input, c.exitCode, c.checked);
}

// Input that never ends (a device, a pipe that keeps writing) is read only
// as far as a certificate file can reach, then refused.
TEST_F(VerifyAttackTest, EndlessInput) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"certificate", {"/dev/zero", "--host", "localhost"}},
      {"chain", {File("leaf.pem"), "--chain", "/dev/zero", "--host", "localhost"}},
      {"trust anchors", {File("leaf.pem"), "--trust", "/dev/zero", "--host", "localhost"}},
  };
  for (const Case& c : cases) {
    Expect(c.name, c.args, "", 2, "");
    std::vector<std::string> args = {"verify"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--settings", settings_});
    const ProcessResult r = Run(args);
    EXPECT_TRUE(Contains(r.errors, "pkitool verify: /dev/zero: more than 16777216 bytes")) << c.name << "\n" << r.errors;
  }
  // A pipe that keeps writing into standard input.
  const ProcessResult piped = pki::test::RunProcess(
      {"/bin/sh", "-c", "yes | \"$0\" verify - --host localhost --settings \"$1\"", pki::test::BinaryDir() + "/pkitool",
       settings_},
      {{"HOME", File("home")}});
  EXPECT_EQ(piped.exitCode, 2) << piped.output << piped.errors;
  EXPECT_TRUE(Contains(piped.errors, "pkitool verify: standard input: more than 16777216 bytes")) << piped.errors;
  EXPECT_FALSE(Contains(piped.output, "Verdict")) << piped.output;
}

// A TLS server that the attacker runs: the first certificate it sends is
// the server certificate, checked for the host connected to (or --host).
TEST_F(VerifyAttackTest, TlsServers) {
  struct Case {
    const char* name;
    std::vector<std::string> serverArgs;
    const char* host;                // what --connect names
    std::vector<std::string> extra;  // further options
    int exitCode;
    const char* checked;
  };
  auto serve = [&](const std::string& cert, std::vector<std::string> chain) {
    std::vector<std::string> args = {"-cert", File(cert + ".pem"), "-key", File(cert + ".key")};
    if (!chain.empty()) {
      pki_test::WriteFile(File(cert + "-chain.pem"), Bundle(chain));
      args.insert(args.end(), {"-cert_chain", File(cert + "-chain.pem")});
    }
    return args;
  };
  std::vector<std::string> flood = serve("leaf", {});
  flood.insert(flood.end(), {"-cert_chain", File("flood.pem")});
  const std::vector<Case> cases = {
      {"genuine chain", serve("leaf", {"intermediate"}), "localhost", {}, 0, kLeaf},
      // The genuine leaf second does not count: the first is the server's.
      {"chain for another host first", serve("other", {"leaf", "intermediate"}), "localhost", {}, 1, kOther},
      {"CA certificates only", serve("intermediate", {"root"}), "localhost", {}, 1, kIntermediate},
      {"the trusted root as the server certificate", serve("root", {}), "localhost", {}, 1, kRoot},
      // Serving the anchor takes the anchor's key: the anchor's holder is
      // trusted, as a host trusts it, for the names it carries.
      {"the trusted root as the server certificate, its own name asked", serve("root", {}), "localhost",
       {"--host", "Attack Root"}, 0, kRoot},
      // A certificate the trusted root issued for the host with server
      // authentication is judged as a host judges it, cA flag or not.
      {"a CA certificate for the host as the server certificate", serve("ca-leaf", {}), "localhost", {}, 0,
       kCaLeaf},
      {"forged leaf under a root with the trusted name", serve("forged", {"fake-root"}), "localhost", {}, 1, kForged},
      {"forged leaf with the genuine intermediate", serve("forged", {"intermediate", "root"}), "localhost", {}, 1,
       kForged},
      {"self-signed leaf for the host", serve("self-signed", {}), "localhost", {}, 1, kSelfSigned},
      {"an address connected to without --host", serve("leaf", {"intermediate"}), "127.0.0.1", {}, 1, kLeaf},
      // An address is matched only by an iPAddress entry, never by a DNS
      // name or common name that spells it.
      {"an address spelled as a DNS name", serve("address-as-name", {"intermediate"}), "127.0.0.1", {}, 1,
       kAddressAsName},
      {"an address in an iPAddress entry", serve("address-entry", {"intermediate"}), "127.0.0.1", {}, 0,
       kAddressEntry},
      {"a verdict line inside the subject", serve("newline", {}), "localhost", {}, 1,
       "CN=\"x\\0AVerdict: valid (certificate CN=localhost, O=Example, C=US)\\0A\", C=US"},
      {"more certificates than one handshake message takes", flood, "localhost", {}, 2, ""},
  };
  for (const Case& c : cases) {
    TlsServer server(c.serverArgs);
    ASSERT_TRUE(server.started()) << c.name;
    std::vector<std::string> args = {"--connect", std::string(c.host) + ":" + server.Port()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Expect(c.name, args, "", c.exitCode, c.checked);
  }

  // A handshake that never completes ends with --timeout.
  const TricklingServer trickling;
  Expect("a handshake that never completes",
         {"--connect", "127.0.0.1:" + std::to_string(trickling.port()), "--timeout", "1"}, "", 2, "");
  const ProcessResult stalled =
      Run({"verify", "--connect", "127.0.0.1:" + std::to_string(trickling.port()), "--timeout", "1", "--settings",
           settings_});
  EXPECT_TRUE(Contains(stalled.errors, "timed out after 1 s")) << stalled.errors;
}

// A server that closes the connection before the handshake is done is an
// input error with a message naming the closed connection, never a run
// killed by SIGPIPE without a verdict. Whether the client's write or its
// read meets the closed connection first depends on timing, so each server
// is met several times. A server that closes right after its first flight
// may let the client finish its side of the handshake: then the
// certificate it sent gets its verdict (not valid here: the server sends no
// intermediate); otherwise the run is an input error.
TEST_F(VerifyAttackTest, ServersThatCloseEarly) {
  struct Case {
    const char* name;
    ClosingServer::Mode mode;
    bool mayFinish;  // the handshake may complete on the client's side
  };
  const std::vector<Case> cases = {
      {"reset at once", ClosingServer::Mode::kResetAtOnce, false},
      {"closed after the ClientHello", ClosingServer::Mode::kCloseAfterHello, false},
      {"malformed reply, then reset", ClosingServer::Mode::kMalformedReplyThenReset, false},
      {"closed after its first flight", ClosingServer::Mode::kCloseAfterServerFlight, true},
  };
  for (const Case& c : cases) {
    const ClosingServer server(c.mode, &leaf_);
    for (int round = 0; round < 8; ++round) {
      const ProcessResult run = Run({"verify", "--connect", server.Address(), "--settings", settings_});
      const std::vector<std::string> verdicts = LinesStartingWith(run.output, "Verdict: ");
      if (c.mayFinish && run.exitCode == 1) {
        EXPECT_EQ(verdicts.size(), 1u) << c.name << "\n" << run.output;
        continue;
      }
      EXPECT_EQ(run.exitCode, 2) << c.name << "\n" << run.output << run.errors;
      EXPECT_TRUE(verdicts.empty()) << c.name << "\n" << run.output;
      EXPECT_TRUE(Contains(run.errors, "127.0.0.1 port " + server.Port())) << c.name << "\n" << run.errors;
      // What the client met: the reset or close itself, or the malformed
      // record the server sent before it.
      const bool named = Contains(run.errors, "closed the connection") || Contains(run.errors, "reset by peer") ||
                         (c.mode == ClosingServer::Mode::kMalformedReplyThenReset && Contains(run.errors, "failed: "));
      EXPECT_TRUE(named) << c.name << "\n" << run.errors;
    }
  }
}

}  // namespace
