// A cache folder pair under a fresh temporary settings folder, a FileCaches
// configured over it, and the lines it logs.
#ifndef PKI_TESTS_VALIDATION_CACHES_CACHES_FIXTURE_H
#define PKI_TESTS_VALIDATION_CACHES_CACHES_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "pki/validation/file_caches.h"
#include "tests/support/log_capture.h"
#include "tests/support/pki_builder.h"

namespace pki::test {

// Each test gets a fresh settings TempDir. Members are initialised in declaration order, so
// certDir and crlDir are built from settings.path() before SetUp runs, and caches takes its logger
// from log, which is declared ahead of it.
class CachesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(certDir);
    std::filesystem::create_directories(crlDir);
    // Both folders exist before Configure, so Store and the loaders find them. The false third
    // argument leaves the caches on, and the settings folder is the one holding both cache folders
    // at "cache/certs" and "cache/crls".
    caches.Configure(certDir, crlDir, false, settings.path());
  }

  // The names of the entries of a folder, sorted.
  static std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    // The error_code overload makes a missing folder give an empty list instead of throwing.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration order is unspecified, so sorting makes comparisons with expected vectors
    // stable.
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string Read(const std::string& path) {
    const pki_test::Der bytes = pki_test::ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
  }

  // Returns the first four bytes of the certificate's SHA-1 (20 bytes) as eight uppercase hex
  // digits. This is the fingerprint suffix the tests expect in cache names.
  static std::string Digest8(X509* x509) {
    unsigned char md[20];
    unsigned int length = 0;
    X509_digest(x509, EVP_sha1(), md, &length);
    // Two hex digits plus the terminating NUL.
    char hex[3];
    std::string out;
    for (int i = 0; i < 4; ++i) {
      snprintf(hex, sizeof hex, "%02X", md[i]);
      out += hex;
    }
    return out;
  }

  // Same eight-digit SHA-1 prefix, taken from a CRL.
  static std::string Digest8(X509_CRL* crl) {
    unsigned char md[20];
    unsigned int length = 0;
    X509_CRL_digest(crl, EVP_sha1(), md, &length);
    char hex[3];
    std::string out;
    for (int i = 0; i < 4; ++i) {
      snprintf(hex, sizeof hex, "%02X", md[i]);
      out += hex;
    }
    return out;
  }

  pki_test::TempDir settings;
  std::string certDir = settings.path() + "/cache/certs";
  std::string crlDir = settings.path() + "/cache/crls";
  LogCapture log;
  FileCaches caches{log.logger()};
  pki_test::PkiBuilder pki;
};

}  // namespace pki::test

#endif
