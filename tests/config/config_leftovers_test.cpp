// Temporary files of configuration writers that were killed mid-write: the
// next writer removes those whose process is gone, and nothing else (writers
// of earlier versions take no lock, so a living writer's file must stay).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "pki/config/settings.h"
#include "pki/pki.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;

namespace {

using pki::test::FolderNames;
using pki::test::ReadFile;
using pki::test::WriteFile;

// The id of a process that has ended and been reaped.
pid_t DeadProcess() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

TEST(ConfigLeftoversTest, WriterRemovesTheTemporariesOfDeadWritersOnly) {
  pki::test::TempDir dir;
  const fs::path folder = dir.Path();
  const fs::path outside = folder / "outside";
  fs::create_directory(outside);
  WriteFile(outside / "precious", "keep me");
  WriteFile(folder / "pki_config", "# mine\r\n");

  const std::string dead = std::to_string(DeadProcess());
  const std::vector<std::string> strays = {"pki_config.tmp-" + dead + "-0-123456",
                                           "pki_config.tmp-" + dead + "-17-4294967295",
                                           // as writers of earlier versions named them (mkstemp)
                                           "pki_config.tmp-a1B2c3"};
  for (const std::string& name : strays) WriteFile(folder / name, "LdapTimeout = 5\r\n");

  // A living writer's file (this process and init), names that only look
  // alike, a link and a folder named like a dead writer's file stay.
  const std::vector<std::string> kept = {"pki_config.tmp-" + std::to_string(getpid()) + "-0-1",
                                         "pki_config.tmp-1-0-1",
                                         "pki_config.tmp-" + dead + "-0",
                                         "pki_config.tmp-" + dead + "-0-1x",
                                         "pki_config.tmp-" + dead + "-0-1-2",
                                         "pki_config.tmp-0-0-1",
                                         "pki_config.bak",
                                         "other.tmp-" + dead + "-0-1",
                                         "pki_config.tmp-" + dead + "-1-1",
                                         "pki_config.tmp-" + dead + "-2-2"};
  for (const std::string& name : kept) {
    if (name == "pki_config.tmp-" + dead + "-1-1") {
      fs::create_symlink(outside / "precious", folder / name);
    } else if (name == "pki_config.tmp-" + dead + "-2-2") {
      fs::create_directory(folder / name);
    } else {
      WriteFile(folder / name, "not a leftover");
    }
  }

  PkiConfig* raw = nullptr;
  uint32_t line = 0, column = 0;
  ASSERT_EQ(PKI_ReadConfigString(&raw, "AllowMD5 = 1\n", &line, &column), 1u);
  const pki::config::ConfigPtr record(raw);
  ASSERT_EQ(PKI_WriteConfig(record.get(), folder.c_str()), 1u);

  std::vector<std::string> expected = kept;
  expected.push_back("outside");
  expected.push_back("pki_config");
  expected.push_back("pki_config.lock");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(FolderNames(folder), expected);
  EXPECT_EQ(ReadFile(folder / "pki_config"), "# mine\r\nAllowMD5 = 1\r\n");
  EXPECT_EQ(ReadFile(outside / "precious"), "keep me");
}

}  // namespace
