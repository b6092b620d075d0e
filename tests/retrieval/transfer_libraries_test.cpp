// libcurl and libldap are loaded by the first download that needs them: not
// when libpki is loaded, nor when a client object is made. A library that
// cannot be loaded fails its downloads with a clear line and no crash.
//
// Each test runs in a process of its own (ctest), so every test starts with
// neither library loaded.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pki/retrieval/http_client.h"
#include "pki/retrieval/ldap_query.h"
#include "pki/platform/late_libraries.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/slapd_server.h"

namespace pki {
namespace {

using test::HttpTestServer;
using test::LogCapture;
using test::SlapdServer;

// The process has mapped a file whose name contains `part`.
bool Mapped(const std::string& part) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

bool Logged(const LogCapture& log, const std::string& part) {
  for (const std::string& line : log.Messages()) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

uint32_t Get(HttpClient& client, const HttpTestServer& server, const char* path, std::vector<unsigned char>& body) {
  unsigned char* data = nullptr;
  uint32_t length = 0;
  const uint32_t code = client.Get("127.0.0.1", static_cast<uint32_t>(server.port()), false, path, &data, &length);
  body.assign(data, data + (data != nullptr ? length : 0));
  std::free(data);
  return code;
}

TEST(TransferLibrariesTest, HttpLoadsLibcurlOnFirstUse) {
  HttpTestServer server;
  server.Put("object.der", std::string("\x30\x03\x02\x01\x05", 5));
  LogCapture log;
  HttpClient client(log.logger());
  ASSERT_FALSE(Mapped("libcurl")) << "libcurl is mapped before any download";

  // A library that cannot be loaded: the download fails at once, nothing is
  // sent, and the log says why.
  const std::string real = LateLibraryFile(LateLibrary::kCurl);
  SetLateLibraryFileForTesting(LateLibrary::kCurl, "libpki-test-absent-curl.so.4");
  std::vector<unsigned char> body;
  EXPECT_EQ(Get(client, server, "/file/object.der", body), HttpClient::kInternalError);
  EXPECT_TRUE(body.empty());
  EXPECT_TRUE(Logged(log, "Library libpki-test-absent-curl.so.4 cannot be loaded (")) << log.Dump();
  EXPECT_TRUE(Logged(log, "): HTTP downloads are not possible")) << log.Dump();
  EXPECT_TRUE(Logged(log, "HTTP: ERROR: InternetOpen() failed: 126.")) << log.Dump();
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_FALSE(Mapped("libcurl"));

  // The real library, on the next download.
  SetLateLibraryFileForTesting(LateLibrary::kCurl, real);
  log.Clear();
  HttpClient next(log.logger());
  EXPECT_EQ(Get(next, server, "/file/object.der", body), HttpClient::kOk) << log.Dump();
  EXPECT_EQ(body.size(), 5u);
  EXPECT_FALSE(Logged(log, "cannot be loaded")) << log.Dump();
  EXPECT_TRUE(Mapped("libcurl"));
}

TEST(TransferLibrariesTest, LdapLoadsLibldapOnFirstUse) {
  if (!SlapdServer::Available()) GTEST_SKIP() << "slapd is not installed";
  SlapdServer server(
      "dn: cn=Example CA,o=Example\n"
      "objectClass: organizationalRole\n"
      "cn: Example CA\n"
      "description: 300602010502010A\n\n");
  LogCapture log;
  LdapQuery query(10, log.logger());
  ASSERT_FALSE(Mapped("libldap")) << "libldap is mapped before any search";
  const char* const attributes[] = {"description", nullptr};

  const std::string real = LateLibraryFile(LateLibrary::kLdap);
  SetLateLibraryFileForTesting(LateLibrary::kLdap, "libpki-test-absent-ldap.so.2");
  EXPECT_TRUE(query.Search("127.0.0.1", static_cast<uint32_t>(server.port()), "cn=Example CA,o=Example", attributes,
                           0, nullptr)
                  .empty());
  EXPECT_TRUE(Logged(log, "Library libpki-test-absent-ldap.so.2 cannot be loaded (")) << log.Dump();
  EXPECT_TRUE(Logged(log, "): LDAP downloads are not possible")) << log.Dump();
  EXPECT_TRUE(Logged(log, "LDAP: error: ldap_init failed")) << log.Dump();
  EXPECT_FALSE(Mapped("libldap"));

  SetLateLibraryFileForTesting(LateLibrary::kLdap, real);
  log.Clear();
  const auto values = query.Search("127.0.0.1", static_cast<uint32_t>(server.port()), "cn=Example CA,o=Example",
                                   attributes, 0, nullptr);
  ASSERT_EQ(values.size(), 1u) << log.Dump();
  EXPECT_TRUE(Mapped("libldap"));
  EXPECT_FALSE(Mapped("libcurl")) << "an LDAP search needs no HTTP library";
}

// The values of the dynamic entries `tag` (NEEDED, RUNPATH, …) of `binary`.
std::vector<std::string> DynamicEntries(const std::string& binary, const std::string& tag) {
  std::unique_ptr<FILE, decltype(&pclose)> dump(popen(("objdump -p '" + binary + "' 2>/dev/null").c_str(), "r"),
                                                &pclose);
  std::vector<std::string> values;
  if (dump == nullptr) return values;
  char line[4096];
  while (std::fgets(line, sizeof line, dump.get()) != nullptr) {
    const std::string text = line;
    const size_t at = text.find_first_not_of(' ');
    if (at == std::string::npos || text.compare(at, tag.size() + 1, tag + " ") != 0) continue;
    const size_t value = text.find_first_not_of(' ', at + tag.size());
    if (value == std::string::npos) continue;
    values.push_back(text.substr(value, text.find_last_not_of(" \n") + 1 - value));
  }
  return values;
}

// The shared libraries `binary` names as its needs (its NEEDED entries).
std::vector<std::string> NeededLibraries(const std::string& binary) { return DynamicEntries(binary, "NEEDED"); }

// libpki.so names only OpenSSL and the C and C++ runtime as its needs (and
// the sanitizer runtimes in those builds).
TEST(TransferLibrariesTest, SharedLibraryNeedsNoTransferLibrary) {
  const std::string library = test::BinaryDir() + "/libpki.so";
  const std::vector<std::string> needed = NeededLibraries(library);
  ASSERT_FALSE(needed.empty()) << "no NEEDED entries read from " << library;
  for (const std::string& name : needed) {
    const bool allowed = name.rfind("libssl.so", 0) == 0 || name.rfind("libcrypto.so", 0) == 0 ||
                         name.rfind("libstdc++.so", 0) == 0 || name.rfind("libgcc_s.so", 0) == 0 ||
                         name.rfind("libc.so", 0) == 0 || name.rfind("libm.so", 0) == 0 ||
                         name.rfind("ld-linux", 0) == 0 ||
                         // The sanitizer builds add their runtimes.
                         name.rfind("libasan.so", 0) == 0 || name.rfind("libubsan.so", 0) == 0 ||
                         name.rfind("libtsan.so", 0) == 0 || name.rfind("liblsan.so", 0) == 0;
    EXPECT_TRUE(allowed) << library << " needs " << name;
  }
}

// pkitool loads libp11-kit for `pkitool tokens` alone: no other command of
// the tool maps it, nor any transfer library.
TEST(TransferLibrariesTest, ToolNeedsNoLateLibrary) {
  const std::string tool = test::BinaryDir() + "/pkitool";
  const std::vector<std::string> needed = NeededLibraries(tool);
  ASSERT_FALSE(needed.empty()) << "no NEEDED entries read from " << tool;
  for (const std::string& name : needed) {
    EXPECT_EQ(name.find("p11-kit"), std::string::npos) << tool << " needs " << name;
    EXPECT_EQ(name.find("libcurl"), std::string::npos) << tool << " needs " << name;
    EXPECT_EQ(name.find("libldap"), std::string::npos) << tool << " needs " << name;
  }
}

// The folders the dynamic linker searches for the tool's libraries are
// absolute or relative to the tool itself. An empty element of RUNPATH (a
// leading, trailing or doubled colon) means the current folder: whoever can
// write where the tool is run could then plant a libssl.so.3 there.
TEST(TransferLibrariesTest, ToolSearchesNoFolderRelativeToWhereItRuns) {
  const std::string tool = test::BinaryDir() + "/pkitool";
  const std::vector<std::string> runpaths = DynamicEntries(tool, "RUNPATH");
  ASSERT_FALSE(DynamicEntries(tool, "NEEDED").empty()) << "no dynamic entries read from " << tool;
  for (const std::string& runpath : runpaths) {
    size_t start = 0;
    while (true) {
      const size_t end = runpath.find(':', start);
      const std::string folder = runpath.substr(start, end == std::string::npos ? std::string::npos : end - start);
      EXPECT_TRUE(folder.rfind("/", 0) == 0 || folder.rfind("$ORIGIN", 0) == 0)
          << tool << " searches \"" << folder << "\" (RUNPATH " << runpath << ")";
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  EXPECT_TRUE(DynamicEntries(tool, "RPATH").empty()) << tool << " carries an old-style RPATH";
}

}  // namespace
}  // namespace pki
