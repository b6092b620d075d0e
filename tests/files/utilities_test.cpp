// PKI_GetTempDir and PKI_IsWriteable, as a host calls them through
// libpki.so.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pki/pki.h"
#include "tests/support/process.h"

namespace {

using pki::test::TempDir;
using pki::test::WriteFile;

constexpr uid_t kNobody = 65534;

// Points TMPDIR at a folder of its own for the test's lifetime.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) saved_ = old;
    setenv("TMPDIR", dir_.Path().c_str(), 1);
    temp_ = dir_.Path() + "/";
  }
  void TearDown() override {
    if (saved_) {
      setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  // Calls PKI_GetTempDir with a buffer of `size` bytes followed by guard
  // bytes, checks the guard and returns the text.
  std::string Call(uint32_t size, int32_t* length) {
    std::vector<char> buffer(size + 64, '#');
    *length = PKI_GetTempDir(buffer.data(), size);
    for (size_t i = size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#') << "written past the buffer at " << i;
    return size > 0 ? std::string(buffer.data(), strnlen(buffer.data(), size)) : std::string();
  }

  TempDir dir_;
  std::string temp_;
  std::optional<std::string> saved_;
};

TEST_F(TempDirTest, RoomForSecurityFolderGivesIt) {
  int32_t length = 0;
  const std::string text = Call(static_cast<uint32_t>(temp_.size()) + 13, &length);
  EXPECT_EQ(text, temp_ + "Security/");
  EXPECT_EQ(length, static_cast<int32_t>(text.size()));
  struct stat st {};
  ASSERT_EQ(stat((temp_ + "Security").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u) << "the folder is the user's alone";
  // A second call finds the folder there and gives it again.
  EXPECT_EQ(Call(260, &length), temp_ + "Security/");
}

TEST_F(TempDirTest, BufferForPathPlusElevenGivesThePlainPath) {
  int32_t length = 0;
  EXPECT_EQ(Call(static_cast<uint32_t>(temp_.size()) + 12, &length), temp_);
  EXPECT_EQ(length, static_cast<int32_t>(temp_.size()));
  struct stat st {};
  EXPECT_NE(stat((temp_ + "Security").c_str(), &st), 0) << "no folder made when it is not used";
}

TEST_F(TempDirTest, BufferThatJustHoldsThePath) {
  int32_t length = 0;
  EXPECT_EQ(Call(static_cast<uint32_t>(temp_.size()) + 1, &length), temp_);
  EXPECT_EQ(length, static_cast<int32_t>(temp_.size()));
}

// A buffer shorter than the temporary folder: nothing rather than a cut path,
// and nothing written past it.
TEST_F(TempDirTest, ShortBufferGivesNothing) {
  for (uint32_t size : {1u, 5u, static_cast<uint32_t>(temp_.size())}) {
    int32_t length = -1;
    EXPECT_EQ(Call(size, &length), "") << size;
    EXPECT_EQ(length, 0) << size;
  }
}

TEST_F(TempDirTest, NullBufferOrZeroSize) {
  char buffer[8] = "keep";
  EXPECT_EQ(PKI_GetTempDir(nullptr, 260), 0);
  EXPECT_EQ(PKI_GetTempDir(buffer, 0), 0);
  EXPECT_STREQ(buffer, "keep");
}

TEST_F(TempDirTest, WithoutTmpdirItIsTmp) {
  unsetenv("TMPDIR");
  char buffer[6] = {};
  EXPECT_EQ(PKI_GetTempDir(buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "/tmp/");
}

// A "Security" entry that is not the user's own folder is not used.
TEST_F(TempDirTest, ForeignSecurityEntryIsNotUsed) {
  const std::string security = temp_ + "Security";
  int32_t length = 0;

  ASSERT_EQ(mkdir((temp_ + "elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(symlink((temp_ + "elsewhere").c_str(), security.c_str()), 0);
  EXPECT_EQ(Call(260, &length), temp_) << "a link";
  ASSERT_EQ(unlink(security.c_str()), 0);

  WriteFile(security, "a file");
  EXPECT_EQ(Call(260, &length), temp_) << "a file";
  ASSERT_EQ(unlink(security.c_str()), 0);

  ASSERT_EQ(mkdir(security.c_str(), 0700), 0);
  ASSERT_EQ(chmod(security.c_str(), 0777), 0);
  EXPECT_EQ(Call(260, &length), temp_) << "writable by everybody";

  if (geteuid() == 0) {
    ASSERT_EQ(chmod(security.c_str(), 0700), 0);
    ASSERT_EQ(chown(security.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(Call(260, &length), temp_) << "another user's";
  }
}

// --- PKI_IsWriteable -------------------------------------------------------------

// Runs `check` in a child that has dropped to an unprivileged user and
// returns what it returned (or -1).
int AsNobody(const std::function<int()>& check) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 && geteuid() == 0) _exit(100);
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(101);
    _exit(check());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(IsWriteableTest, OwnFilesAndFolders) {
  TempDir dir;
  WriteFile(dir.File("file"), "x");
  EXPECT_EQ(PKI_IsWriteable(dir.Path().c_str()), 1u);
  EXPECT_EQ(PKI_IsWriteable(dir.File("file").c_str()), 1u);
}

TEST(IsWriteableTest, MissingOrImpossiblePaths) {
  TempDir dir;
  WriteFile(dir.File("file"), "x");
  EXPECT_EQ(PKI_IsWriteable(nullptr), 0u);
  EXPECT_EQ(PKI_IsWriteable(""), 0u);
  EXPECT_EQ(PKI_IsWriteable(dir.File("missing").c_str()), 0u);
  // Below a regular file nothing can exist, even for root.
  EXPECT_EQ(PKI_IsWriteable(dir.File("file/below").c_str()), 0u);
}

// A folder the user may only read. Root may write anywhere, so the check
// runs as an unprivileged user.
TEST(IsWriteableTest, ReadOnlyForTheUserGivesZero) {
  if (geteuid() != 0) {
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0500), 0);
    EXPECT_EQ(PKI_IsWriteable(dir.Path().c_str()), 0u);
    chmod(dir.Path().c_str(), 0700);
    return;
  }
  TempDir dir;
  ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
  const std::string readOnly = dir.File("read-only");
  const std::string open = dir.File("open");
  ASSERT_EQ(mkdir(readOnly.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  WriteFile(dir.File("readable-file"), "x");
  ASSERT_EQ(chmod(dir.File("readable-file").c_str(), 0644), 0);

  EXPECT_EQ(AsNobody([&] { return static_cast<int>(PKI_IsWriteable(readOnly.c_str())); }), 0);
  EXPECT_EQ(AsNobody([&] { return static_cast<int>(PKI_IsWriteable(dir.File("readable-file").c_str())); }), 0);
  // The same user is told yes where it may write.
  EXPECT_EQ(AsNobody([&] { return static_cast<int>(PKI_IsWriteable(open.c_str())); }), 1);
  // Root itself may write to the read-only folder.
  EXPECT_EQ(PKI_IsWriteable(readOnly.c_str()), 1u);
}

}  // namespace
