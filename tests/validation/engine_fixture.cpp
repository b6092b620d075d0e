/*
 * Builds the engine fixture for tests. Prepare creates one CPKI that logs into the fixture's
 * capture and resolves its folders under the temporary settings folder. Start and StartAnother
 * then run the same session set-up: parse the configuration text, apply acceptance and strictness,
 * initialize with the session switches, and free the parsed configuration. The anchor and cache
 * helpers place files before verification, and the log checks read the captured messages. TearDown
 * drops the engine, then clears the FileCaches memo.
 */
#include "tests/validation/engine_fixture.h"

#include <filesystem>

#include "nvx/cert.h"
#include "nvx/text.h"
#include "pki/config/config_api.h"
#include "pki/stores/store_manager.h"
#include "pki/validation/file_caches.h"

namespace pki::test {

void EngineTest::TearDown() {
  pki_.reset();
  FileCaches::ClearMemo();
}

void EngineTest::Prepare() {
  // A second call keeps the existing engine, so a repeated Start reuses the same instance and its
  // session.
  if (pki_ != nullptr) return;
  pki_ = std::make_unique<CPKI>(nullptr);
  pki_->SetLogCallback(&LogCapture::Callback, log_.Context());
  pki_->PrepareFolders(settings_.path().c_str(), nullptr);
}

namespace {

// The session set-up of `engine` with `recipe` over `folder`.
void StartSession(CPKI& engine, const SessionSpec& recipe, const std::string& folder) {
  PkiConfig* config = nullptr;
  uint32_t line = 0, column = 0;
  // ReadConfigString returns 1 on success. On failure the assertion leaves StartSession before
  // `config` is used, and prints the text.
  ASSERT_EQ(config::ReadConfigString(&config, recipe.config.c_str(), &line, &column), 1u) << recipe.config;
  engine.SetSessionAcceptance(recipe.strict != 0, recipe.fips, config->allowMd5, config->allowMd2);
  engine.ApplyStrictSetting(recipe.strict != 0, folder.c_str(), recipe.config.c_str());
  PkiSessionParams params{};
  params.isTls = recipe.isTls;
  params.useCrls = recipe.useCrls;
  params.useOcsp = recipe.useOcsp;
  // This borrows `folder`'s buffer, so it stays valid only while `folder` lives.
  params.settingsFolder = folder.c_str();
  params.strict = recipe.strict;
  engine.Initialize(&params, config);
  config::FreeConfig(config);
}

}  // namespace

void EngineTest::Start(const SessionSpec& recipe) {
  Prepare();
  StartSession(*pki_, recipe, settings_.path());
}

std::unique_ptr<CPKI> EngineTest::StartAnother(LogCapture& log, const SessionSpec& recipe) {
  auto engine = std::make_unique<CPKI>(nullptr);
  engine->SetLogCallback(&LogCapture::Callback, log.Context());
  engine->PrepareFolders(settings_.path().c_str(), nullptr);
  StartSession(*engine, recipe, settings_.path());
  return engine;
}

void EngineTest::AddAnchor(const pki_test::TestCert& cert) {
  Prepare();
  StoreManager* manager = GetStoreManager().get();
  ASSERT_NE(manager, nullptr);
  ASSERT_NE(manager->GetCVProvider(), nullptr);
  const pki_test::Der der = cert.ToDer();
  manager->GetCVProvider()->addTrustAnchor(der.data(), static_cast<uint32_t>(der.size()), false);
}

void EngineTest::CacheCrl(const pki_test::TestCrl& crl, const std::string& name) {
  const std::string folder = settings_.File("cache/crls");
  // The folder is created first so that WritePem has somewhere to write. An existing folder is
  // kept.
  std::filesystem::create_directories(folder);
  crl.WritePem(folder + "/" + name + ".crl");
}

void EngineTest::CacheCert(const pki_test::TestCert& cert, const std::string& name) {
  const std::string folder = settings_.File("cache/certs");
  std::filesystem::create_directories(folder);
  cert.WritePem(folder + "/" + name + ".cer");
}

uint32_t EngineTest::Verify(const pki_test::TestCert& leaf, const std::vector<pki_test::TestCert>& extra) {
  return Verify(*pki_, leaf, extra);
}

uint32_t EngineTest::Verify(CPKI& engine, const pki_test::TestCert& leaf,
                            const std::vector<pki_test::TestCert>& extra) {
  std::vector<pki_test::Der> ders;
  for (const pki_test::TestCert& cert : extra) ders.push_back(cert.ToDer());
  // The vector is sized before any links are taken, so the node addresses stay fixed. Each node
  // points into `ders`, which must outlive engine.Verify. For example, with two extras
  // nodes[0].next is &nodes[1] and nodes[1].next is nullptr.
  std::vector<PkiAsnBufferList> nodes(ders.size());
  for (size_t i = 0; i < ders.size(); ++i) {
    nodes[i].data = ders[i].data();
    nodes[i].length = static_cast<uint32_t>(ders[i].size());
    nodes[i].next = i + 1 < ders.size() ? &nodes[i + 1] : nullptr;
  }
  const pki_test::Der der = leaf.ToDer();
  // With no extras the engine gets nullptr rather than an empty list.
  return engine.Verify(der.data(), static_cast<uint32_t>(der.size()), nodes.empty() ? nullptr : nodes.data());
}

std::string EngineTest::Subject(const pki_test::TestCert& cert) {
  return NVX::Cert(cert.x509()).GetSubject(NVX::kNameDisplay);
}

::testing::AssertionResult EngineTest::LogsInOrder(const std::vector<std::string>& expected) const {
  const std::vector<std::string> messages = log_.Messages();
  size_t next = 0;
  for (const std::string& message : messages) {
    // Greedy subsequence match. With expected {A, B} and the log A, X, B, `next` goes 1, 1, 2,
    // which is success.
    if (next < expected.size() && message == expected[next]) ++next;
  }
  if (next == expected.size()) return ::testing::AssertionSuccess();
  // Here next < expected.size(), so expected[next] is the first entry not found in order.
  return ::testing::AssertionFailure() << "missing in order: \"" << expected[next] << "\"\nlog:\n" << log_.Dump();
}

::testing::AssertionResult EngineTest::LogsNone(const std::string& prefix) const {
  for (const std::string& message : log_.Messages()) {
    // rfind at position 0 tests whether the message starts with `prefix`.
    if (message.rfind(prefix, 0) == 0) {
      return ::testing::AssertionFailure() << "unexpected \"" << message << "\"\nlog:\n" << log_.Dump();
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace pki::test
