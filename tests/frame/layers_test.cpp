// The library's folders form layers: a folder includes headers only from
// itself and from the folders below it. A header that reaches up (a platform
// file including a retrieval header, say) makes the lower layer depend on
// everything above it, and is caught here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

// For each folder of pki/, the folders its files may include from (besides
// itself).
const std::map<std::string, std::set<std::string>>& AllowedBelow() {
  static const std::map<std::string, std::set<std::string>> allowed = {
      {"base", {}},
      {"platform", {"base"}},
      {"crypto", {"base", "platform"}},
      {"objects", {"base", "platform", "crypto"}},
      {"files", {"base", "platform", "crypto", "objects"}},
      {"installer", {"base", "platform"}},
      {"config", {"base", "platform", "crypto", "installer"}},
      {"retrieval", {"base", "platform", "crypto", "objects", "config"}},
      {"stores", {"base", "platform", "crypto", "objects", "files", "config", "installer"}},
      {"validation",
       {"base", "platform", "crypto", "objects", "files", "config", "installer", "retrieval", "stores"}},
      {"api",
       {"base", "platform", "crypto", "objects", "files", "config", "installer", "retrieval", "stores",
        "validation"}},
  };
  return allowed;
}

TEST(LayersTest, EveryLibraryFolderIncludesOnlyFromBelow) {
  const fs::path root = fs::path(PKI_SOURCE_DIR) / "pki";
  const std::regex include(R"re(^\s*#\s*include\s*"pki/([a-z_]+)/)re");
  std::set<std::string> seenFolders;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string extension = entry.path().extension().string();
    if (extension != ".cpp" && extension != ".h") continue;
    const std::string folder = fs::relative(entry.path(), root).begin()->string();
    seenFolders.insert(folder);
    const auto layer = AllowedBelow().find(folder);
    ASSERT_NE(layer, AllowedBelow().end()) << "folder pki/" << folder << " has no place in the layers";
    std::ifstream in(entry.path());
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      std::smatch match;
      if (!std::regex_search(line, match, include)) continue;
      const std::string target = match[1].str();
      if (target == folder) continue;
      EXPECT_TRUE(layer->second.count(target) != 0)
          << entry.path().string() << ":" << number << " (pki/" << folder << ") includes from pki/" << target;
    }
  }
  // The walk really read the library: a wrong root would pass vacuously.
  EXPECT_TRUE(seenFolders.count("validation") != 0 && seenFolders.count("platform") != 0);
}

}  // namespace
