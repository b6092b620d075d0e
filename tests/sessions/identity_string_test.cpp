// Identity strings: reading and editing the line in which a host keeps a
// session's client certificate, and looking up the certificate it names.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pki/api/cpki.h"
#include "pki/identity_string.h"
#include "pki/stores/cv_provider.h"
#include "pki/stores/store_manager.h"
#include "pki/user_certificates.h"
#include "session_fixtures.h"
#include "tests/support/pki_builder.h"
#include "tests/support/process.h"

namespace {

const bool kIsolated = (sessiontest::IsolateHome(), true);

struct ParserDeleter {
  void operator()(IIdentityStringParser* parser) const { PKI_FreeIdentityStringParser(parser); }
};
using ParserPtr = std::unique_ptr<IIdentityStringParser, ParserDeleter>;

ParserPtr NewParser() { return ParserPtr(PKI_GetIdentityStringParser()); }

std::optional<std::string> Text(const char* text) {
  return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

// --- reading and editing -----------------------------------------------------

enum class Op { kSetFilter, kClearFilter, kSetLabel, kClearLabel, kMode };
struct Edit {
  Op op;
  std::string text;  // filter or label
  int32_t mode = 0;
};

struct LineCase {
  const char* name;
  std::optional<std::string> line;  // nullopt: Parse(nullptr)
  std::vector<Edit> edits;
  std::string expectLine;
  uint32_t expectMode;
  std::optional<std::string> expectLabel;
  std::optional<std::string> expectFilter;
  // The edited line, parsed again, reads the same. False only for lines
  // whose keywords inside a label make them read differently.
  bool roundTrips = true;
};

const std::string kSystemLabel = "SystemCert:Host Key#SHA1_HASH:3q2+7w==";
const std::string kOwnLabel = "CorvaneCert:Jane Doe#SHA1_HASH:AAECAw==";

const LineCase kLineCases[] = {
    // Lines as hosts keep them.
    {"FilterAndCertificate", "FILTER:abc|CERT:" + kSystemLabel, {}, "FILTER:abc|CERT:" + kSystemLabel, 2,
     kSystemLabel, "abc"},
    {"CertificateSectionAlone", "CERT:" + kOwnLabel, {}, "CERT:" + kOwnLabel, 2, kOwnLabel, std::nullopt},
    {"BareLabel", kOwnLabel, {}, kOwnLabel, 2, kOwnLabel, std::nullopt},
    {"Automatic", "CERT:AT_CX", {}, "CERT:AT_CX", 1, std::nullopt, std::nullopt},
    {"FilterAndAutomatic", "FILTER:abc|CERT:AT_CX", {}, "FILTER:abc|CERT:AT_CX", 1, std::nullopt, "abc"},
    {"FilterOnly", "FILTER:abc", {}, "FILTER:abc", 0, std::nullopt, "abc"},
    {"EmptyLine", "", {}, "", 0, "", std::nullopt},
    {"NullLine", std::nullopt, {}, "", 0, "", std::nullopt},
    // The certificate section runs to the end of the line: what follows it
    // belongs to the label.
    {"CertificateSectionRunsToTheEnd", "CERT:L|FILTER:x", {}, "CERT:L|FILTER:x", 2, "L|FILTER:x", "x"},
    {"LabelReplacesEverythingBehindIt", "CERT:L|FILTER:x", {{Op::kSetLabel, "M"}}, "CERT:M", 2, "M", std::nullopt},
    {"ModeNoneCutsEverythingBehindIt", "CERT:L|FILTER:x", {{Op::kMode, "", 0}}, "", 0, "", std::nullopt},
    // A filter that is set reads back unchanged whatever else the line holds.
    {"TextBeforeCertificateStaysOutOfFilter", "note|CERT:L", {{Op::kSetFilter, "x"}}, "note|FILTER:x|CERT:L", 2, "L",
     "x"},
    {"FilterSectionLastGetsNoTrailingSeparator", "CERT:L|FILTER:x", {{Op::kSetFilter, "y"}}, "CERT:L|FILTER:y", 2,
     "L|FILTER:y", "y"},
    {"LastFilterWins", "FILTER:a|FILTER:b|CERT:L", {}, "FILTER:a|FILTER:b|CERT:L", 2, "L", "b"},
    {"EmptyFilterValue", "FILTER:|CERT:L", {}, "FILTER:|CERT:L", 2, "L", std::nullopt},
    // Keywords are case-sensitive: the store prefixes end in "Cert", which
    // is no keyword, and lower-case "filter" is text like any other.
    {"StorePrefixesAreNoKeywords", "PKCS11Cert:filter card#SHA1_HASH:AA==", {},
     "PKCS11Cert:filter card#SHA1_HASH:AA==", 2, "PKCS11Cert:filter card#SHA1_HASH:AA==", std::nullopt},
    // A keyword inside a stored bare label is found like any other: the
    // line reads as a certificate section that starts there.
    {"KeywordInsideBareLabel", "CorvaneCert:CERTIFIED Lab#SHA1_HASH:AA==", {},
     "CorvaneCert:CERTIFIED Lab#SHA1_HASH:AA==", 2, "FIED Lab#SHA1_HASH:AA==", std::nullopt, false},
    // ... which is why such a label is written as a section: it then reads
    // back whole.
    {"KeywordInsideLabelIsWrittenAsSection", "", {{Op::kSetLabel, "CorvaneCert:CERTIFIED Lab#SHA1_HASH:AA=="}},
     "CERT:CorvaneCert:CERTIFIED Lab#SHA1_HASH:AA==", 2, "CorvaneCert:CERTIFIED Lab#SHA1_HASH:AA==", std::nullopt},

    // Filters.
    {"FilterOnBareLabel", "L", {{Op::kSetFilter, "x"}}, "FILTER:x|CERT:L", 2, "L", "x"},
    {"FilterRemovedAgain", "L", {{Op::kSetFilter, "x"}, {Op::kClearFilter, ""}}, "CERT:L", 2, "L", std::nullopt},
    {"FilterReplaced", "FILTER:x|CERT:L", {{Op::kSetFilter, "y z"}}, "FILTER:y z|CERT:L", 2, "L", "y z"},
    {"FilterOnEmptyLine", "", {{Op::kSetFilter, "x"}}, "FILTER:x", 0, std::nullopt, "x"},
    {"FilterOnAutomatic", "CERT:AT_CX", {{Op::kSetFilter, "x"}}, "FILTER:x|CERT:AT_CX", 1, std::nullopt, "x"},
    {"FilterRemovedFromFilterOnly", "FILTER:x", {{Op::kClearFilter, ""}}, "", 0, "", std::nullopt},

    // Certificate labels and modes.
    {"LabelReplaced", "FILTER:x|CERT:L", {{Op::kSetLabel, "M"}}, "FILTER:x|CERT:M", 2, "M", "x"},
    {"LabelOnEmptyLine", "", {{Op::kSetLabel, "M"}}, "M", 2, "M", std::nullopt},
    {"LabelReplacesAutomatic", "CERT:AT_CX", {{Op::kSetLabel, "M"}}, "M", 2, "M", std::nullopt},
    {"LabelReplacesBareLabel", "L", {{Op::kSetLabel, "M"}}, "M", 2, "M", std::nullopt},
    // Naming a certificate keeps the host's filter.
    {"LabelKeepsFilterOfFilterOnlyLine", "FILTER:x", {{Op::kSetLabel, "M"}}, "FILTER:x|CERT:M", 2, "M", "x"},
    {"LabelKeepsFilterOfAutomaticLine", "FILTER:x|CERT:AT_CX", {{Op::kSetLabel, "M"}}, "FILTER:x|CERT:M", 2, "M",
     "x"},
    {"AutomaticOnEmptyLine", "", {{Op::kMode, "", 1}}, "CERT:AT_CX", 1, std::nullopt, std::nullopt},
    {"AutomaticReplacesLabel", "FILTER:x|CERT:L", {{Op::kMode, "", 1}}, "FILTER:x|CERT:AT_CX", 1, std::nullopt, "x"},
    {"AutomaticOnBareLabel", "L", {{Op::kMode, "", 1}}, "CERT:AT_CX", 1, std::nullopt, std::nullopt},
    {"AutomaticKeepsFilterOfFilterOnlyLine", "FILTER:x", {{Op::kMode, "", 1}}, "FILTER:x|CERT:AT_CX", 1,
     std::nullopt, "x"},
    {"ModeNoneDropsCertificate", "FILTER:x|CERT:L", {{Op::kMode, "", 0}}, "FILTER:x", 0, std::nullopt, "x"},
    {"ModeNoneOnBareLabel", "L", {{Op::kMode, "", 0}}, "", 0, "", std::nullopt},
    {"ModeNoneOnFilterOnly", "FILTER:x", {{Op::kMode, "", 0}}, "FILTER:x", 0, std::nullopt, "x"},
    {"EmptyLabelDropsCertificate", "CERT:AT_CX", {{Op::kClearLabel, ""}}, "", 0, "", std::nullopt},
    {"UnknownModeChangesNothing", "FILTER:x|CERT:L", {{Op::kMode, "", 7}, {Op::kMode, "", -1}}, "FILTER:x|CERT:L",
     2, "L", "x"},
    {"EditsInSequence", "",
     {{Op::kSetLabel, kOwnLabel}, {Op::kSetFilter, "abc"}, {Op::kMode, "", 1}, {Op::kSetLabel, kSystemLabel}},
     "FILTER:abc|CERT:" + kSystemLabel, 2, kSystemLabel, "abc"},
};

void Apply(IIdentityStringParser& parser, const Edit& edit) {
  uint32_t position = 0;
  switch (edit.op) {
    case Op::kSetFilter: ASSERT_EQ(parser.SetFilter(edit.text.c_str(), &position), 0u); break;
    case Op::kClearFilter: ASSERT_EQ(parser.SetFilter(nullptr, &position), 0u); break;
    case Op::kSetLabel: ASSERT_EQ(parser.SetCertLabel(edit.text.c_str()), 0u); break;
    case Op::kClearLabel: ASSERT_EQ(parser.SetCertLabel(""), 0u); break;
    case Op::kMode: ASSERT_EQ(parser.SetCertMode(edit.mode), 0u); break;
  }
}

void ExpectReads(IIdentityStringParser& parser, const LineCase& c) {
  EXPECT_EQ(parser.GetCertMode(), c.expectMode);
  EXPECT_EQ(Text(parser.GetCertLabel()), c.expectLabel);
  EXPECT_EQ(Text(parser.GetCertLabelText()), c.expectLabel);
  EXPECT_EQ(Text(parser.GetFilter()), c.expectFilter);
}

class LineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineTest, ReadsAndEdits) {
  const LineCase& c = GetParam();
  ParserPtr parser = NewParser();
  ASSERT_NE(parser, nullptr);
  ASSERT_EQ(parser->Parse(c.line ? c.line->c_str() : nullptr), 0u);
  for (const Edit& edit : c.edits) ASSERT_NO_FATAL_FAILURE(Apply(*parser, edit));
  EXPECT_EQ(std::string(parser->GetIdentityString()), c.expectLine);
  ExpectReads(*parser, c);
  if (!c.roundTrips) return;

  // What a host stores is what it reads next time.
  ParserPtr again = NewParser();
  again->Parse(parser->GetIdentityString());
  EXPECT_EQ(std::string(again->GetIdentityString()), c.expectLine);
  ExpectReads(*again, c);
}

INSTANTIATE_TEST_SUITE_P(Lines, LineTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IdentityStringTest, BareLineIsTheSelectedLabel) {
  ParserPtr parser = NewParser();
  parser->Parse(kOwnLabel.c_str());
  EXPECT_EQ(std::string(parser->GetSelectedLabel()), kOwnLabel);
  // Parsing a line with sections empties it again.
  parser->Parse("FILTER:x|CERT:L");
  EXPECT_EQ(std::string(parser->GetSelectedLabel()), "");
  parser->Parse(kOwnLabel.c_str());
  parser->SetCertLabel(nullptr);
  EXPECT_EQ(std::string(parser->GetSelectedLabel()), "");
  EXPECT_EQ(std::string(parser->GetIdentityString()), "");
}

TEST(IdentityStringTest, NewParserIsEmpty) {
  ParserPtr parser = NewParser();
  ASSERT_NE(parser, nullptr);
  EXPECT_EQ(std::string(parser->GetIdentityString()), "");
  EXPECT_EQ(parser->GetCertMode(), 0u);
  EXPECT_EQ(parser->GetFilter(), nullptr);
  EXPECT_EQ(std::string(parser->GetSelectedLabel()), "");
  EXPECT_EQ(std::string(parser->GetCertDisplayName()), "");
  EXPECT_EQ(parser->GetCertKeyType(), 0u);
  EXPECT_EQ(parser->GetCertStoreType(), 0xFFFFFFFFu);
  PKI_FreeIdentityStringParser(nullptr);  // ignored
}

// A filter holding a keyword would be cut short when the line is read again
// (and its rest would become the certificate label): it is refused, and the
// line stays as it was.
TEST(IdentityStringTest, FilterWithKeywordIsRefused) {
  struct Row {
    const char* filter;
    uint32_t position;
  };
  for (const Row& row : {Row{"O=CERTCO", 2}, Row{"FILTER", 0}, Row{"issuer=x, FILTERED", 10}}) {
    ParserPtr parser = NewParser();
    parser->Parse("FILTER:x|CERT:L");
    uint32_t position = 12345;
    EXPECT_EQ(parser->ValidateFilter(row.filter, &position), 0u) << row.filter;
    EXPECT_EQ(position, row.position) << row.filter;
    position = 12345;
    EXPECT_EQ(parser->SetFilter(row.filter, &position), 0x80070057u) << row.filter;
    EXPECT_EQ(position, row.position) << row.filter;
    EXPECT_EQ(std::string(parser->GetIdentityString()), "FILTER:x|CERT:L");
    EXPECT_EQ(Text(parser->GetFilter()), "x");
  }
  ParserPtr parser = NewParser();
  uint32_t position = 0;
  EXPECT_EQ(parser->ValidateFilter("issuer=Cert Lab, cert", &position), 1u);  // lower case is no keyword
  EXPECT_EQ(parser->ValidateFilter(nullptr, nullptr), 1u);
}

// Returned texts stay valid until the next call that changes the parser.
TEST(IdentityStringTest, ReturnedTextsStayValid) {
  ParserPtr parser = NewParser();
  parser->Parse("FILTER:abc|CERT:L");
  const char* line = parser->GetIdentityString();
  const char* filter = parser->GetFilter();
  const char* label = parser->GetCertLabel();
  parser->GetCertMode();
  parser->GetSelectedLabel();
  EXPECT_STREQ(line, "FILTER:abc|CERT:L");
  EXPECT_STREQ(filter, "abc");
  EXPECT_STREQ(label, "L");
}

// --- finding the certificate -------------------------------------------------

class SelectCertificateTest : public ::testing::Test {
 protected:
  void TearDown() override {
    while (pki::GetStoreManager() != nullptr) pki::CleanupStoreManager();
  }

  // Puts an identity into the own store of `folder` through a store manager
  // of its own, and returns its label. No store manager is left behind.
  std::string AddIdentity(const std::string& folder, pki_test::KeyType keyType, const char* subject) {
    pki::CPKI setup(nullptr);
    EXPECT_NE(setup.InitializeStoreManager(folder.c_str(), "", 0), nullptr);
    pki_test::CertSpec recipe = pki_test::CertSpec::Leaf(subject);
    recipe.keyType = keyType;
    const pki_test::TestCert cert = builder_.Root(recipe);
    unsigned char* key = nullptr;
    const int keyLength = i2d_PrivateKey(cert.key(), &key);
    const pki_test::Der der = cert.ToDer();
    pki::GetStoreManager()->OwnStore()->addIdentity(key, static_cast<uint32_t>(keyLength), der.data(),
                                                     static_cast<uint32_t>(der.size()), "");
    OPENSSL_clear_free(key, static_cast<size_t>(keyLength));
    std::string label;
    IUserCertificateList* list = nullptr;
    EXPECT_EQ(setup.GetUserCertificateList(PKI_STORE_OWN, &list), 1u);
    for (IUserCertificate* c = list != nullptr ? list->GetNext() : nullptr; c != nullptr; c = list->GetNext()) {
      if (c->GetSubjectSimpleName() == SimpleName(subject)) label = c->GetIdentityLabel();
    }
    setup.DeleteUserCertificateList(list);
    setup.CleanupStoreManager();
    EXPECT_EQ(pki::GetStoreManager(), nullptr);
    return label;
  }

  static std::string SimpleName(const char* subject) {
    const std::string text = subject;
    return text.substr(text.rfind("CN=") + 3);
  }

  pki_test::PkiBuilder builder_;
};

// The host has a store manager: the parser joins it and leaves it as it was.
TEST_F(SelectCertificateTest, JoinsTheHostsStoreManager) {
  pki_test::TempDir folder;
  const std::string label = AddIdentity(folder.path(), pki_test::KeyType::kEcP256, "/O=Example/CN=Jane Doe");
  ASSERT_FALSE(label.empty());

  pki::CPKI host(nullptr);
  ASSERT_NE(host.InitializeStoreManager(folder.path().c_str(), "", 0), nullptr);
  const pki::StoreManager* before = pki::GetStoreManager().get();

  ParserPtr parser = NewParser();
  EXPECT_EQ(parser->SelectCertificate(label.c_str()), 1u);
  EXPECT_EQ(std::string(parser->GetSelectedLabel()), label);
  EXPECT_EQ(std::string(parser->GetCertDisplayName()), "Jane Doe");
  EXPECT_EQ(parser->GetCertKeyType(), uint32_t{PKI_KEY_EC});
  EXPECT_EQ(parser->GetCertStoreType(), 1u);

  // Unknown labels: not found, and the results are reset.
  for (const char* unknown : {"CorvaneCert:Nobody#SHA1_HASH:AAAAAAAAAAAAAAAAAAAAAAAAAAA=", "no such label", ""}) {
    EXPECT_EQ(parser->SelectCertificate(unknown), 0u) << unknown;
    EXPECT_EQ(std::string(parser->GetSelectedLabel()), unknown);
    EXPECT_EQ(std::string(parser->GetCertDisplayName()), unknown);
    EXPECT_EQ(parser->GetCertKeyType(), 0u);
    EXPECT_EQ(parser->GetCertStoreType(), 0xFFFFFFFFu);
  }
  EXPECT_EQ(parser->SelectCertificate(nullptr), 0u);

  // The host's store manager is the same object, and one cleanup by the
  // host still ends it: the parser took no reference of its own.
  EXPECT_EQ(pki::GetStoreManager().get(), before);
  host.CleanupStoreManager();
  EXPECT_EQ(pki::GetStoreManager(), nullptr);
}

// An identity of the system store (a PEM file with certificate and key in
// its MY/ folder) is found through the host's store manager too.
TEST_F(SelectCertificateTest, FindsSystemStoreIdentities) {
  pki_test::TempDir system;
  pki_test::TempDir folder;
  std::filesystem::create_directories(system.path() + "/MY");
  pki_test::CertSpec recipe = pki_test::CertSpec::Leaf("/O=Example/CN=System User");
  recipe.keyType = pki_test::KeyType::kRsa2048;
  const pki_test::TestCert cert = builder_.Root(recipe);
  pki_test::WriteFile(system.path() + "/MY/user.pem", cert.ToPem() + cert.KeyPem());
  setenv("NVX_SYSTEM_STORE", system.path().c_str(), 1);

  pki::CPKI host(nullptr);
  ASSERT_NE(host.InitializeStoreManager(folder.path().c_str(), "", 0), nullptr);
  std::string label;
  IUserCertificateList* list = nullptr;
  ASSERT_EQ(host.GetUserCertificateList(PKI_STORE_SYSTEM, &list), 1u);
  for (IUserCertificate* c = list != nullptr ? list->GetNext() : nullptr; c != nullptr; c = list->GetNext()) {
    if (c->GetSubjectSimpleName() == "System User") label = c->GetIdentityLabel();
  }
  host.DeleteUserCertificateList(list);
  ASSERT_EQ(label.rfind("SystemCert:", 0), 0u) << label;

  ParserPtr parser = NewParser();
  parser->Parse(("FILTER:abc|CERT:" + label).c_str());
  EXPECT_EQ(parser->SelectCertificate(parser->GetCertLabel()), 1u);
  EXPECT_EQ(std::string(parser->GetCertDisplayName()), "System User");
  EXPECT_EQ(parser->GetCertKeyType(), uint32_t{PKI_KEY_RSA});
  EXPECT_EQ(parser->GetCertStoreType(), 0u);
  host.CleanupStoreManager();
  unsetenv("NVX_SYSTEM_STORE");
}

// Without a store manager the parser reads the user's own stores, and
// leaves no store manager behind.
TEST_F(SelectCertificateTest, WithoutStoreManagerUsesTheUsersStores) {
  const std::string userFolder = std::string(std::getenv("HOME")) + "/.pki";
  ParserPtr fresh = NewParser();
  // A user without any stores yet: nothing is found, nothing is left.
  EXPECT_EQ(fresh->SelectCertificate("CorvaneCert:Nobody#SHA1_HASH:AAAAAAAAAAAAAAAAAAAAAAAAAAA="), 0u);
  EXPECT_EQ(pki::GetStoreManager(), nullptr);
  std::filesystem::create_directories(userFolder);
  const std::string label = AddIdentity(userFolder, pki_test::KeyType::kRsa2048, "/O=Example/CN=John Roe");
  ASSERT_FALSE(label.empty());
  ASSERT_EQ(pki::GetStoreManager(), nullptr);

  ParserPtr parser = NewParser();
  EXPECT_EQ(parser->SelectCertificate(label.c_str()), 1u);
  EXPECT_EQ(std::string(parser->GetCertDisplayName()), "John Roe");
  EXPECT_EQ(parser->GetCertKeyType(), uint32_t{PKI_KEY_RSA});
  EXPECT_EQ(parser->GetCertStoreType(), 1u);
  EXPECT_EQ(pki::GetStoreManager(), nullptr);

  EXPECT_EQ(parser->SelectCertificate("CorvaneCert:Nobody#SHA1_HASH:AAAAAAAAAAAAAAAAAAAAAAAAAAA="), 0u);
  EXPECT_EQ(pki::GetStoreManager(), nullptr);
}

// Reading and editing never reach the stores: without a store manager, none
// appears, whatever the parser is asked.
TEST_F(SelectCertificateTest, OnlySelectReachesTheStores) {
  ASSERT_EQ(pki::GetStoreManager(), nullptr);
  ParserPtr parser = NewParser();
  uint32_t position = 0;
  parser->Parse(("FILTER:abc|CERT:" + kOwnLabel).c_str());
  parser->GetCertMode();
  parser->GetCertLabel();
  parser->GetCertLabelText();
  parser->SetCertLabel(kSystemLabel.c_str());
  parser->SetCertMode(1);
  parser->SetCertMode(0);
  parser->SetFilter("x", &position);
  parser->ValidateFilter("y", &position);
  parser->GetFilter();
  parser->SetFilter(nullptr, &position);
  parser->GetCertDisplayName();
  parser->GetCertKeyType();
  parser->GetCertStoreType();
  parser->GetSelectedLabel();
  parser->GetIdentityString();
  EXPECT_EQ(pki::GetStoreManager(), nullptr);
  EXPECT_EQ(parser->GetCertStoreType(), 0xFFFFFFFFu);
}

// pkitool identity-string, run as a process over a settings folder.
TEST_F(SelectCertificateTest, PkitoolReadsAndRepairsLines) {
  pki_test::TempDir folder;
  const std::string label = AddIdentity(folder.path(), pki_test::KeyType::kEcP256, "/O=Example/CN=Jane Doe");
  ASSERT_FALSE(label.empty());
  const std::string tool = pki::test::BinaryDir() + "/pkitool";
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {tool, "identity-string"});
    return pki::test::RunProcess(args);
  };

  pki::test::ProcessResult result = run({"show", "FILTER:abc|CERT:" + label, "--settings", folder.path(), "--json"});
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_EQ(result.output, "{\"line\":\"FILTER:abc|CERT:" + label +
                               "\",\"mode\":\"label\",\"label\":\"" + label +
                               "\",\"filter\":\"abc\",\"certificate\":{\"subject\":\"Jane Doe\",\"store\":\"own store\","
                               "\"keyType\":\"EC\"}}\n");
  result = run({"show", label, "--settings", folder.path()});
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  EXPECT_NE(result.output.find("certificate: Jane Doe\nstore:       own store\nkey type:    EC\n"), std::string::npos)
      << result.output;

  // A label that names nothing is a negative answer; a mistyped folder and
  // a filter the line cannot hold are input errors.
  result = run({"show", "CERT:CorvaneCert:Nobody#SHA1_HASH:AA==", "--settings", folder.path()});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.output.find("none has this label"), std::string::npos) << result.output;
  result = run({"show", label, "--settings", folder.File("missing")});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.errors.find("does not exist"), std::string::npos) << result.errors;
  EXPECT_FALSE(std::filesystem::exists(folder.File("missing")));
  result = run({"set-filter", "L", "O=CERTCO"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.errors.find("position 2"), std::string::npos) << result.errors;

  struct Edit {
    std::vector<std::string> args;
    std::string line;
  };
  for (const Edit& edit : {Edit{{"set-filter", "L", "issuer=Lab"}, "FILTER:issuer=Lab|CERT:L\n"},
                           Edit{{"set-filter", "FILTER:x|CERT:L", ""}, "CERT:L\n"},
                           Edit{{"set-label", "FILTER:x|CERT:AT_CX", "M"}, "FILTER:x|CERT:M\n"},
                           Edit{{"set-label", "FILTER:x|CERT:L", ""}, "FILTER:x\n"},
                           Edit{{"auto", "FILTER:x|CERT:L"}, "FILTER:x|CERT:AT_CX\n"}}) {
    result = run(edit.args);
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.output, edit.line);
  }
  EXPECT_EQ(run({"frobnicate", "L"}).exitCode, 2);
  EXPECT_EQ(run({"set-label", "L"}).exitCode, 2);
}

// The exported interface and the instance's hand out the same kind of parser.
TEST_F(SelectCertificateTest, InstanceHandsOutParsers) {
  IPKI* instance = PKI_newPKI(nullptr);
  ASSERT_NE(instance, nullptr);
  IIdentityStringParser* parser = instance->GetIdentityStringParser();
  ASSERT_NE(parser, nullptr);
  parser->Parse("CERT:AT_CX");
  EXPECT_EQ(parser->GetCertMode(), 1u);
  instance->FreeIdentityStringParser(parser);
  PKI_deletePKI(instance);
}

}  // namespace
