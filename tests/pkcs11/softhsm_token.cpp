/*
 * Creates a SoftHSM2 token in a temporary folder for tests and loads certificates and keys onto
 * it. The constructor writes a SoftHSM configuration, points SOFTHSM2_CONF at it for the object's
 * lifetime, initialises the token with softhsm2-util and reads the slot it was given. AddIdentity
 * and AddCert write PEM files into the folder and pass them to p11tool through Tool. ConfigItem
 * turns the slot into a configuration entry, and the destructor puts the environment variable back
 * as it was. A helper also generates DSA keys.
 */
#include "tests/pkcs11/softhsm_token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "tests/support/process.h"

namespace pki::test {

// The module path and its p11-kit name refer to the same module; tests use either to name it in
// configuration entries.
const char* const kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";
const char* const kSoftHsmName = "softhsm2";

SoftHsmToken::SoftHsmToken(const std::string& label) : label_(label) {
  const std::string tokens = folder_.File("tokens");
  std::filesystem::create_directories(tokens);
  conf_ = folder_.File("softhsm2.conf");
  pki_test::WriteFile(conf_, "directories.tokendir = " + tokens + "\nobjectstore.backend = file\nlog.level = ERROR\n");
  // The earlier value is kept so that the destructor can restore it, or unset the variable if
  // there was none.
  if (const char* previous = std::getenv("SOFTHSM2_CONF")) {
    hadConf_ = true;
    previousConf_ = previous;
  }
  setenv("SOFTHSM2_CONF", conf_.c_str(), 1);
  const ProcessResult made = RunProcess({"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin",
                                         kSoPin, "--pin", kPin},
                                        {{"SOFTHSM2_CONF", conf_}});
  EXPECT_EQ(made.exitCode, 0) << made.output << made.errors;
  std::smatch match;
  const std::string text = made.output + made.errors;
  // The slot number is taken from the "reassigned to slot N" text in the tool's output; if that
  // text is missing, slot_ is left unset and a failure is recorded.
  if (std::regex_search(text, match, std::regex("reassigned to slot ([0-9]+)"))) {
    slot_ = static_cast<uint32_t>(std::stoul(match[1]));
  } else {
    ADD_FAILURE() << "no slot in: " << text;
  }
}

SoftHsmToken::~SoftHsmToken() {
  if (hadConf_) {
    setenv("SOFTHSM2_CONF", previousConf_.c_str(), 1);
  } else {
    unsetenv("SOFTHSM2_CONF");
  }
}

void SoftHsmToken::Tool(const std::vector<std::string>& arguments, bool soLogin) {
  // A security officer login is used only to add a trusted CA certificate; every other write uses
  // the user PIN.
  std::vector<std::string> argv = {"p11tool", "--provider", kSoftHsmModule, soLogin ? "--so-login" : "--login"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back("pkcs11:token=" + label_);
  const ProcessResult result =
      RunProcess(argv, {{"SOFTHSM2_CONF", conf_}, {"GNUTLS_PIN", kPin}, {"GNUTLS_SO_PIN", kSoPin}});
  ASSERT_EQ(result.exitCode, 0) << result.output << result.errors;
}

void SoftHsmToken::AddIdentity(const pki_test::TestCert& cert, const std::string& idHex, const std::string& label) {
  // The files_ counter keeps file names unique across calls; the key and the certificate of one
  // identity share a number.
  const std::string key = folder_.File("key" + std::to_string(++files_) + ".pem");
  const std::string pem = folder_.File("cert" + std::to_string(files_) + ".pem");
  cert.WriteKeyPem(key);
  cert.WritePem(pem);
  // The key and the certificate are written with the same id, which pairs them on the token as one
  // identity.
  Tool({"--write", "--load-privkey", key, "--label", label, "--id", idHex}, false);
  Tool({"--write", "--load-certificate", pem, "--label", label, "--id", idHex}, false);
  // Only the private key file is deleted once it has been loaded.
  std::filesystem::remove(key);
}

void SoftHsmToken::AddCert(const pki_test::TestCert& cert, const std::string& label, bool trusted) {
  const std::string pem = folder_.File("cert" + std::to_string(++files_) + ".pem");
  cert.WritePem(pem);
  if (trusted) {
    Tool({"--write", "--mark-trusted", "--mark-ca", "--load-certificate", pem, "--label", label}, true);
  } else {
    Tool({"--write", "--load-certificate", pem, "--label", label}, false);
  }
}

// For slot 1234 and the module "softhsm2", the result is "1;softhsm2;;1234".
std::string SoftHsmToken::ConfigItem(const std::string& module) const {
  return "1;" + module + ";;" + std::to_string(slot_);
}

// DSA parameters with a 1024-bit p and a 160-bit q are generated first, and the key is then
// generated from those parameters.
pki_test::KeyPtr Dsa1024Key() {
  EVP_PKEY_CTX* paramsCtx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  EVP_PKEY* params = nullptr;
  EXPECT_EQ(EVP_PKEY_paramgen_init(paramsCtx), 1);
  EVP_PKEY_CTX_set_dsa_paramgen_bits(paramsCtx, 1024);
  EVP_PKEY_CTX_set_dsa_paramgen_q_bits(paramsCtx, 160);
  EXPECT_EQ(EVP_PKEY_paramgen(paramsCtx, &params), 1);
  EVP_PKEY_CTX_free(paramsCtx);
  EVP_PKEY_CTX* keyCtx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_keygen_init(keyCtx), 1);
  EXPECT_EQ(EVP_PKEY_keygen(keyCtx, &key), 1);
  EVP_PKEY_CTX_free(keyCtx);
  EVP_PKEY_free(params);
  return pki_test::KeyPtr(key, EVP_PKEY_free);
}

}  // namespace pki::test
