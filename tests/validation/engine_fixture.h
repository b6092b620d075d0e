// A validation engine over a real own store in a temporary settings folder,
// driven the way a session drives it: folders and stores first, then the
// session's switches and a configuration text, then verifications.
#ifndef PKI_TESTS_VALIDATION_ENGINE_FIXTURE_H
#define PKI_TESTS_VALIDATION_ENGINE_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pki/api/cpki.h"
#include "tests/support/log_capture.h"
#include "tests/support/pki_builder.h"

namespace pki::test {

struct SessionSpec {
  uint32_t isTls = 1;
  uint32_t useCrls = 0;
  uint32_t useOcsp = 0;
  uint32_t strict = 0;
  bool fips = false;
  std::string config;
};

class EngineTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Creates the instance and lets it resolve its folders and set up the
  // store manager (nothing else yet).
  void Prepare();
  // Prepare (when not done yet), then the session set-up with `recipe`.
  void Start(const SessionSpec& recipe = {});
  // Adds a trust anchor to the own store's trust file.
  void AddAnchor(const pki_test::TestCert& cert);
  // Writes a CRL into the CRL file cache folder (the resolved one).
  void CacheCrl(const pki_test::TestCrl& crl, const std::string& name);
  void CacheCert(const pki_test::TestCert& cert, const std::string& name);
  // CPKI::Verify of `leaf` with `extra` as the server's further certificates.
  uint32_t Verify(const pki_test::TestCert& leaf, const std::vector<pki_test::TestCert>& extra = {});
  // A further engine over the same settings folder, logging to `log`, set up
  // with `recipe` like Start does it; and Verify on any engine.
  std::unique_ptr<CPKI> StartAnother(LogCapture& log, const SessionSpec& recipe = {});
  static uint32_t Verify(CPKI& engine, const pki_test::TestCert& leaf,
                         const std::vector<pki_test::TestCert>& extra = {});

  // The subject as the log prints it.
  static std::string Subject(const pki_test::TestCert& cert);
  // True when `expected` occur in the log in this order (others may lie
  // between them).
  ::testing::AssertionResult LogsInOrder(const std::vector<std::string>& expected) const;
  ::testing::AssertionResult LogsNone(const std::string& prefix) const;

  pki_test::TempDir settings_;
  LogCapture log_;
  std::unique_ptr<CPKI> pki_;
  pki_test::PkiBuilder builder_;
};

}  // namespace pki::test

#endif
