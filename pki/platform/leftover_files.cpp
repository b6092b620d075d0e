#include "pki/platform/leftover_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace pki::platform {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

size_t RemoveLeftoverFiles(const std::string& folder, const std::function<bool(std::string_view name)>& isLeftover) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return 0;
  }
  // Names first, removal after: the listing is not changed while it is read.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (isLeftover(entry->d_name)) names.emplace_back(entry->d_name);
  }
  size_t removed = 0;
  const uid_t user = ::geteuid();
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != user) continue;
    // Should the entry be swapped for a link meanwhile, unlinkat removes the
    // link, never what it points to.
    if (::unlinkat(fd, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace pki::platform
