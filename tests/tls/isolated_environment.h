// The environment of a library process run by a test: its own home and XDG
// folders inside the test's folder, and no group policy file.
#ifndef PKI_TESTS_TLS_ISOLATED_ENVIRONMENT_H
#define PKI_TESTS_TLS_ISOLATED_ENVIRONMENT_H

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/pki_builder.h"

namespace pki::test {

// Creates `dir`/home and `dir`/settings and names the former in the
// variables the library reads.
inline std::map<std::string, std::string> IsolatedEnvironment(const pki_test::TempDir& dir) {
  std::filesystem::create_directories(dir.File("home"));
  std::filesystem::create_directories(dir.File("settings"));
  return {{"HOME", dir.File("home")},
          {"XDG_CONFIG_HOME", dir.File("home/config")},
          {"XDG_STATE_HOME", dir.File("home/state")},
          {"XDG_DATA_HOME", dir.File("home/data")},
          {"NVX_POLICY_FILE", dir.File("home/none.reg")}};
}

}  // namespace pki::test

#endif
