// The path resolver under the watched readers: it reaches the same target
// whether or not it may watch, says truthfully whether it watched, and a
// watched step repointed afterwards is reported as a change.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "pki/platform/watch_hub.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/unprivileged.h"

namespace pki::test {
namespace {

namespace fs = std::filesystem;

struct Layout {
  ScratchDir dir;
  std::string target, other, link, chain;
  Layout() {
    fs::create_directories(dir.File("real/sub"));
    dir.Write("real/sub/root.pem", "root");
    dir.Write("real/other.pem", "other");
    target = fs::canonical(dir.File("real/sub/root.pem")).string();
    other = fs::canonical(dir.File("real/other.pem")).string();
    // A relative link to a folder, then an absolute link to the file.
    fs::create_directory_symlink("real/sub", dir.File("folder"));
    fs::create_symlink(dir.File("folder") + "/root.pem", dir.File("link.pem"));
    link = dir.File("link.pem");
    chain = dir.File("folder") + "/root.pem";
  }
};

TEST(ResolverTest, FollowsLinksToTheSameTargetWithOrWithoutWatches) {
  Layout layout;
  struct Case {
    const char* what;
    std::string path;
    bool watch;
    bool exists;
  };
  const Case cases[] = {
      {"link to a link, watched", layout.link, true, true},
      {"link to a link, not watched", layout.link, false, true},
      {"through a linked folder, watched", layout.chain, true, true},
      {"through a linked folder, not watched", layout.chain, false, true},
      {"missing entry, watched", layout.dir.File("real/missing.pem"), true, false},
      {"missing entry, not watched", layout.dir.File("real/missing.pem"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WatchHub hub;
    int owner = 0;
    Resolver resolver(hub, &owner, c.watch);
    const Resolution got = resolver.Resolve(c.path);
    EXPECT_EQ(got.exists, c.exists);
    if (c.exists) {
      EXPECT_EQ(got.real, layout.target);
    }
    EXPECT_EQ(got.watched, c.watch);
  }
}

TEST(ResolverTest, ARepointedStepIsAChangeOnlyWhenWatched) {
  for (const bool watch : {true, false}) {
    SCOPED_TRACE(watch ? "watched" : "not watched");
    Layout layout;
    WatchHub hub;
    int owner = 0;
    Resolver resolver(hub, &owner, watch);
    ASSERT_EQ(resolver.Resolve(layout.link).real, layout.target);
    hub.Drain();
    ASSERT_FALSE(hub.Changed(&owner));
    // The outer link repointed to another file.
    fs::remove(layout.link);
    fs::create_symlink(layout.other, layout.link);
    hub.Drain();
    // Unwatched, nothing can be known: the reader must not keep what it
    // read (it sees watched == false) rather than rely on silence.
    EXPECT_EQ(hub.Changed(&owner), watch);
  }
}

// A folder its reader may pass through but not list (mode 0711) cannot be
// watched; what lies behind it is still found, and the reader is told that
// it was not watched.
TEST(ResolverTest, AFolderThatCannotBeWatchedStillLeadsToItsEntries) {
  Layout layout;
  fs::permissions(layout.dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::permissions(layout.dir.File("real"), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::permissions(layout.dir.File("real/sub"), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::permissions(layout.target, fs::perms::owner_all | fs::perms::others_read | fs::perms::group_read);
  const std::string link = layout.link;
  const std::string target = layout.target;
  const int result = RunUnprivileged([&] {
    WatchHub hub;
    int owner = 0;
    Resolver resolver(hub, &owner);
    const Resolution got = resolver.Resolve(link);
    if (!got.exists || got.real != target) return 1;
    return got.watched ? 2 : 0;
  });
  EXPECT_EQ(result, 0) << "1: the entry was hidden, 2: claimed to be watched";
}

}  // namespace
}  // namespace pki::test
