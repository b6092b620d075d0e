// Secure file deletion: the facade operation and the wipe behind it, on
// real files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "pki/crypto/facade.h"
#include "pki/crypto/secure_delete.h"
#include "tests/support/process.h"

namespace {

using pki::test::ReadFile;
using pki::test::TempDir;
using pki::test::WriteFile;

// The 35 patterns in the order they must be written.
const std::vector<std::vector<unsigned char>> kExpectedPasses = {
    {0x54, 0x6F, 0x64}, {0x54, 0x6F, 0x64}, {0x54, 0x6F, 0x64}, {0x54, 0x6F, 0x64}, {0x55, 0x55, 0x55},
    {0xAA, 0xAA, 0xAA}, {0x92, 0x49, 0x24}, {0x49, 0x24, 0x92}, {0x24, 0x92, 0x49}, {0x00, 0x00, 0x00},
    {0x11, 0x11, 0x11}, {0x22, 0x22, 0x22}, {0x33, 0x33, 0x33}, {0x44, 0x44, 0x44}, {0x55, 0x55, 0x55},
    {0x66, 0x66, 0x66}, {0x77, 0x77, 0x77}, {0x88, 0x88, 0x88}, {0x99, 0x99, 0x99}, {0xAA, 0xAA, 0xAA},
    {0xBB, 0xBB, 0xBB}, {0xCC, 0xCC, 0xCC}, {0xDD, 0xDD, 0xDD}, {0xEE, 0xEE, 0xEE}, {0xFF, 0xFF, 0xFF},
    {0x92, 0x49, 0x24}, {0x49, 0x24, 0x92}, {0x24, 0x92, 0x49}, {0x6D, 0xB6, 0xDB}, {0xB6, 0xDB, 0x6D},
    {0xDB, 0x6D, 0xB6}, {0x54, 0x6F, 0x64}, {0x54, 0x6F, 0x64}, {0x54, 0x6F, 0x64}, {0x00, 0x00, 0x00},
};

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

uint64_t UnitOf(const std::string& folder) {
  struct statvfs vfs {};
  if (statvfs(folder.c_str(), &vfs) != 0) return 0;
  return vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
}

uint32_t Length(const std::string& path) { return static_cast<uint32_t>(path.size()); }

int32_t Wipe(const std::string& path) { return pki::Crypto()->SecureDeleteFile(path.c_str(), Length(path)); }

// Records each pass and checks, while the file is still there, that the
// whole file holds the pass's pattern.
struct PassChecker {
  std::string path;
  std::vector<std::vector<unsigned char>> patterns;
  std::vector<uint64_t> sizes;
  std::vector<bool> direct;
  uint64_t unit = 0;
  bool contentsOk = true;

  pki::wipe::Hooks Hooks() {
    pki::wipe::Hooks hooks;
    hooks.afterPass = [this](const pki::wipe::PassReport& report) {
      patterns.emplace_back(report.pattern, report.pattern + 3);
      direct.push_back(report.direct);
      unit = report.allocationUnit;
      const std::string content = ReadFile(path);
      sizes.push_back(content.size());
      for (size_t i = 0; i < content.size(); ++i) {
        if (static_cast<unsigned char>(content[i]) != report.pattern[i % 3]) {
          ADD_FAILURE() << "pass " << report.pass << ": byte " << i << " is not the pattern";
          contentsOk = false;
          break;
        }
      }
      EXPECT_EQ(report.bytesWritten, content.size()) << "pass " << report.pass;
      EXPECT_EQ(static_cast<int>(patterns.size()), report.pass);
      return 0;
    };
    return hooks;
  }
};

class SecureDeleteTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(SecureDeleteTest, FacadeOperationDeletesTheFile) {
  const std::string path = dir_.File("secret.txt");
  WriteFile(path, "top secret");
  EXPECT_EQ(Wipe(path), 1);
  EXPECT_FALSE(Exists(path));
}

// Every pass covers the file, rounded up to whole allocation units, with
// its pattern, in the order of the table.
TEST_F(SecureDeleteTest, EveryPassWritesItsPattern) {
  const uint64_t unit = UnitOf(dir_.Path());
  ASSERT_GT(unit, 0u);
  for (const uint64_t size : {uint64_t{1}, unit - 1, unit, unit + 1, 3 * unit + 17}) {
    PassChecker checker;
    checker.path = dir_.File("file-" + std::to_string(size));
    WriteFile(checker.path, std::string(size, 'S'));
    ASSERT_EQ(pki::wipe::SecureDeleteFile(checker.path.c_str(), Length(checker.path), checker.Hooks()), 1) << size;
    EXPECT_EQ(checker.patterns, kExpectedPasses) << size;
    EXPECT_TRUE(checker.contentsOk) << size;
    EXPECT_EQ(checker.unit, unit);
    const uint64_t rounded = (size + unit - 1) / unit * unit;
    EXPECT_EQ(checker.sizes, std::vector<uint64_t>(35, rounded)) << size;
    EXPECT_FALSE(Exists(checker.path));
  }
}

// A file larger than the write buffer is written in several chunks; the
// pattern runs on unbroken across them.
TEST_F(SecureDeleteTest, LargeFileIsCoveredWhole) {
  PassChecker checker;
  checker.path = dir_.File("large");
  const uint64_t size = (5u << 19) + 123;  // 2.5 MiB and a bit
  WriteFile(checker.path, std::string(size, 'L'));
  ASSERT_EQ(pki::wipe::SecureDeleteFile(checker.path.c_str(), Length(checker.path), checker.Hooks()), 1);
  EXPECT_TRUE(checker.contentsOk);
  const uint64_t unit = checker.unit;
  EXPECT_EQ(checker.sizes, std::vector<uint64_t>(35, (size + unit - 1) / unit * unit));
  EXPECT_FALSE(Exists(checker.path));
}

TEST_F(SecureDeleteTest, EmptyFileGetsOneUnitPerPass) {
  PassChecker checker;
  checker.path = dir_.File("empty");
  WriteFile(checker.path, "");
  ASSERT_EQ(pki::wipe::SecureDeleteFile(checker.path.c_str(), Length(checker.path), checker.Hooks()), 1);
  EXPECT_EQ(checker.patterns.size(), 35u);
  EXPECT_EQ(checker.sizes, std::vector<uint64_t>(35, UnitOf(dir_.Path())));
  EXPECT_FALSE(Exists(checker.path));
}

// O_DIRECT where the file system takes it; O_DSYNC where it is refused.
TEST_F(SecureDeleteTest, UnbufferedWritesAndTheirFallback) {
  PassChecker direct;
  direct.path = dir_.File("direct");
  WriteFile(direct.path, "data");
  const int probe = open(direct.path.c_str(), O_WRONLY | O_DIRECT);
  const bool fsTakesDirect = probe >= 0;
  if (probe >= 0) close(probe);
  ASSERT_EQ(pki::wipe::SecureDeleteFile(direct.path.c_str(), Length(direct.path), direct.Hooks()), 1);
  EXPECT_EQ(direct.direct, std::vector<bool>(35, fsTakesDirect));

  PassChecker synced;
  synced.path = dir_.File("synced");
  WriteFile(synced.path, "data");
  pki::wipe::Hooks hooks = synced.Hooks();
  hooks.refuseDirect = true;
  ASSERT_EQ(pki::wipe::SecureDeleteFile(synced.path.c_str(), Length(synced.path), hooks), 1);
  EXPECT_EQ(synced.direct, std::vector<bool>(35, false));
  EXPECT_EQ(synced.patterns, kExpectedPasses);
  EXPECT_TRUE(synced.contentsOk);
  EXPECT_FALSE(Exists(synced.path));
}

// A pass that fails skips the rest, but the file is still deleted.
TEST_F(SecureDeleteTest, FailedPassStopsThePassesButDeletes) {
  const std::string path = dir_.File("fails");
  WriteFile(path, "data");
  int passes = 0;
  pki::wipe::Hooks hooks;
  hooks.afterPass = [&](const pki::wipe::PassReport& report) {
    ++passes;
    return report.pass == 3 ? EIO : 0;
  };
  errno = 0;
  EXPECT_EQ(pki::wipe::SecureDeleteFile(path.c_str(), Length(path), hooks), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(passes, 3);
  EXPECT_FALSE(Exists(path));
}

TEST_F(SecureDeleteTest, InvalidArguments) {
  const std::string path = dir_.File("kept");
  WriteFile(path, "data");
  errno = 0;
  EXPECT_EQ(pki::Crypto()->SecureDeleteFile(nullptr, 5), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(pki::Crypto()->SecureDeleteFile(path.c_str(), 0), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(pki::Crypto()->SecureDeleteFile("", 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(ReadFile(path), "data");
}

// Builds a path of exactly `length` characters to a file in `dir`.
std::string PathOfLength(const std::string& dir, size_t length) {
  std::string path = dir + "/";
  while (path.size() + 101 < length) {
    path += std::string(100, 'd') + "/";
    mkdir(path.c_str(), 0700);
  }
  path += std::string(length - path.size(), 'f');
  return path;
}

// More than 260 characters need the "\\?\" prefix; without it the call
// fails before anything is opened.
TEST_F(SecureDeleteTest, LongPathsNeedThePrefix) {
  const std::string tooLong = PathOfLength(dir_.Path(), 261);
  ASSERT_EQ(tooLong.size(), 261u);
  WriteFile(tooLong, "long");
  errno = 0;
  EXPECT_EQ(Wipe(tooLong), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(ReadFile(tooLong), "long") << "the file was not touched";

  const std::string prefixed = "\\\\?\\" + tooLong;
  EXPECT_EQ(Wipe(prefixed), 1);
  EXPECT_FALSE(Exists(tooLong));

  const std::string limit = PathOfLength(dir_.Path(), 260);
  WriteFile(limit, "at the limit");
  EXPECT_EQ(Wipe(limit), 1);
  EXPECT_FALSE(Exists(limit));
}

// A bare file name is the current directory's file, and the allocation
// unit comes from the current directory's file system.
TEST_F(SecureDeleteTest, BareFileNameUsesTheCurrentDirectory) {
  char previous[PATH_MAX];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(dir_.Path().c_str()), 0);
  WriteFile(dir_.File("bare"), "bare");

  uint64_t unit = 0;
  std::string folder;
  EXPECT_TRUE(pki::wipe::FindAllocationUnit("bare", &unit, &folder));
  EXPECT_EQ(folder, dir_.Path() + "/");
  EXPECT_EQ(unit, UnitOf(dir_.Path()));

  EXPECT_EQ(pki::Crypto()->SecureDeleteFile("bare", 4), 1);
  EXPECT_FALSE(Exists(dir_.File("bare")));
  ASSERT_EQ(chdir(previous), 0);
}

// When a folder does not answer, the folders above it are asked.
TEST_F(SecureDeleteTest, AllocationUnitWalksUp) {
  uint64_t unit = 0;
  std::string folder;
  EXPECT_TRUE(pki::wipe::FindAllocationUnit(dir_.File("no/such/folders/file"), &unit, &folder));
  EXPECT_EQ(folder, dir_.Path() + "/");
  EXPECT_EQ(unit, UnitOf(dir_.Path()));

  EXPECT_TRUE(pki::wipe::FindAllocationUnit("/file", &unit, &folder));
  EXPECT_EQ(folder, "/");
}

TEST_F(SecureDeleteTest, MissingFileFails) {
  errno = 0;
  EXPECT_EQ(Wipe(dir_.File("missing")), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(SecureDeleteTest, DirectoryFails) {
  const std::string sub = dir_.File("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  errno = 0;
  EXPECT_EQ(Wipe(sub), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_TRUE(Exists(sub));
}

// A link is neither followed nor deleted: wiping the target and deleting
// the link would destroy one file and remove another.
TEST_F(SecureDeleteTest, SymbolicLinkIsRefused) {
  const std::string target = dir_.File("target");
  const std::string link = dir_.File("link");
  WriteFile(target, "precious");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  errno = 0;
  EXPECT_EQ(Wipe(link), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(ReadFile(target), "precious");
  EXPECT_TRUE(Exists(link));
}

// Only regular files are overwritten; a FIFO neither blocks nor goes.
TEST_F(SecureDeleteTest, FifoIsRefusedWithoutBlocking) {
  const std::string fifo = dir_.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Wipe(fifo), -1);
  EXPECT_TRUE(errno == ENXIO || errno == EINVAL) << errno;
  EXPECT_TRUE(Exists(fifo));

  // With a reader the FIFO opens, and is then refused as no regular file.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  errno = 0;
  EXPECT_EQ(Wipe(fifo), -1);
  EXPECT_EQ(errno, EINVAL);
  close(reader);
  EXPECT_TRUE(Exists(fifo));
}

// A file the user may write but not delete (its folder is read-only to the
// user) is left untouched, as deleting it afterwards would fail. Root may
// delete anything, so the call runs as an unprivileged user.
TEST_F(SecureDeleteTest, FileThatCannotBeDeletedIsNotOverwritten) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
  const std::string locked = dir_.File("locked");
  const std::string sticky = dir_.File("sticky");
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(sticky.c_str(), 01777), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  for (const std::string& path : {locked + "/file", sticky + "/file"}) {
    WriteFile(path, "keep me");
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  }

  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    const std::string inLocked = locked + "/file";
    const std::string inSticky = sticky + "/file";
    errno = 0;
    if (pki::Crypto()->SecureDeleteFile(inLocked.c_str(), Length(inLocked)) != -1 || errno != EACCES) _exit(11);
    errno = 0;
    if (pki::Crypto()->SecureDeleteFile(inSticky.c_str(), Length(inSticky)) != -1 || errno != EPERM) _exit(12);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(locked + "/file"), "keep me");
  EXPECT_EQ(ReadFile(sticky + "/file"), "keep me");
}

}  // namespace
