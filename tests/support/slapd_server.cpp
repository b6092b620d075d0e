/*
 * Starts a private OpenLDAP slapd for one test. The constructor writes slapd.conf and an LDIF file
 * into its ScratchDir, loads the database offline with slapadd, then launches slapd on a loopback
 * port. It polls until the port accepts connections and tries at most three ports. Config builds
 * the configuration text: the custom schema, an optional default referral and one mdb database
 * under o=Example. Base64 encodes bytes for LDIF values.
 */
#include "tests/support/slapd_server.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace pki::test {

namespace {

constexpr char kSlapd[] = "/usr/sbin/slapd";
constexpr char kSlapadd[] = "/usr/sbin/slapadd";

// The referral, when set, goes among the global directives before the database section.
std::string Config(const std::string& dir, const std::string& referral) {
  std::string conf =
      "include /etc/ldap/schema/core.schema\n"
      "include /etc/ldap/schema/cosine.schema\n"
      "include /etc/ldap/schema/inetorgperson.schema\n"
      "attributetype ( 1.3.6.1.4.1.55555.1.1 NAME 'pkiTestValue' EQUALITY octetStringMatch\n"
      "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 )\n"
      "objectclass ( 1.3.6.1.4.1.55555.1.2 NAME 'pkiTestHolder' AUXILIARY MAY pkiTestValue )\n"
      "pidfile " + dir + "/slapd.pid\n"
      "argsfile " + dir + "/slapd.args\n"
      "modulepath /usr/lib/ldap\n"
      "moduleload back_mdb\n";
  if (!referral.empty()) conf += "referral " + referral + "\n";
  conf +=
      "database mdb\n"
      "maxsize 16777216\n"
      "suffix \"o=Example\"\n"
      "rootdn \"cn=admin,o=Example\"\n"
      "directory " + dir + "/db\n"
      "access to * by * read\n";
  return conf;
}

}  // namespace

// Both programs must exist and be executable by this process.
bool SlapdServer::Available() { return access(kSlapd, X_OK) == 0 && access(kSlapadd, X_OK) == 0; }

SlapdServer::SlapdServer(const std::string& ldif, const std::string& referral) {
  if (!Available()) throw std::runtime_error("slapd is not installed");
  const std::string dir = dir_.path();
  // The database folder must exist before slapadd writes into it.
  mkdir((dir + "/db").c_str(), 0700);
  dir_.Write("slapd.conf", Config(dir, referral));
  // The suffix entry comes first; the blank line ends it, so the caller's entries follow as
  // separate records.
  dir_.Write("data.ldif", "dn: o=Example\nobjectClass: organization\no: Example\n\n" + ldif);

  ChildProcess load;
  // slapadd fills the database files before slapd runs; its error output is kept in slapadd.err
  // for the exception message.
  if (!load.Start({kSlapadd, "-q", "-f", dir_.File("slapd.conf"), "-l", dir_.File("data.ldif")},
                  dir_.File("slapadd.err")))
    throw std::runtime_error("cannot run slapadd");
  if (load.Wait() != 0) throw std::runtime_error("slapadd failed: " + dir_.Read("slapadd.err"));

  // The port is free when chosen; another process may take it before slapd
  // binds, so a failed start is tried again on another port.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = FreeLoopbackPort();
    const std::string listen = "ldap://127.0.0.1:" + std::to_string(port_) + "/";
    if (!process_.Start({kSlapd, "-d", "0", "-f", dir_.File("slapd.conf"), "-h", listen}, dir_.File("slapd.err")))
      throw std::runtime_error("cannot start slapd");
    // Each attempt allows up to 15 seconds, polling the port in 200 ms waits. It stops early when
    // slapd exits, for example because another process took the port.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline && process_.Running()) {
      if (WaitForPort(port_, std::chrono::milliseconds(200))) return;
    }
    // The failed process is stopped before another port is chosen.
    process_.Stop();
  }
  // After three failed attempts, both error logs go into the message.
  throw std::runtime_error("slapd did not start: " + dir_.Read("slapd.err") + dir_.Read("slapadd.err"));
}

// Groups of three bytes become four characters, with = padding for a short tail: "Ma" gives
// "TWE=", "M" gives "TQ==", and empty input gives an empty string.
std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // i + 2 < size keeps a full group in reach, so the loop leaves 0, 1 or 2 bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace pki::test
