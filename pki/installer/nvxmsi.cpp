#include "pki/installer/nvxmsi.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace pki::installer {

namespace {

// Linux paths may be far longer than the 260 bytes of the original callers;
// the wrapper asks with a buffer that holds any path the system accepts.
constexpr uint32_t kWrapperBufferSize = PATH_MAX;

const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// XDG base folders count only when absolute; a relative one is ignored as
// the XDG rules demand.
const char* AbsoluteEnv(const char* name) {
  const char* value = NonEmptyEnv(name);
  return value != nullptr && value[0] == '/' ? value : nullptr;
}

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// $HOME, else the password database entry of the effective user. Empty when
// neither knows a home folder.
std::string HomeFolder() {
  if (const char* home = NonEmptyEnv("HOME")) return home;
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, scratch.data(), scratch.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return {};
  }
  return found->pw_dir;
}

// An XDG base folder: the variable when it is set to an absolute path, else
// the home folder followed by `fallback`. Empty without either.
std::string XdgFolder(const char* variable, const char* fallback) {
  if (const char* value = AbsoluteEnv(variable)) return WithSlash(value);
  const std::string home = HomeFolder();
  if (home.empty()) return {};
  return WithSlash(home) + fallback;
}

std::string UserConfigFolder() {
  const std::string base = XdgFolder("XDG_CONFIG_HOME", ".config/");
  return base.empty() ? base : base + "nvx-pki/";
}

std::string MachineFolder() {
  if (const char* dir = NonEmptyEnv("NVX_PKI_MACHINE_DIR")) return WithSlash(dir);
  return "/etc/nvx/pki/";
}

// Copies `text` with its zero into the buffer when it fits. An empty text is
// no answer.
uint32_t Answer(const std::string& text, char* buffer, uint32_t size) {
  if (buffer == nullptr || text.empty() || text.size() + 1 > size) return 0;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return 1;
}

// The folder part of `path` ("/" for a file in the root, "." for a bare name).
std::string FolderOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string CallForString(uint32_t (*entry)(char*, uint32_t)) {
  std::vector<char> buffer(kWrapperBufferSize, '\0');
  if (entry(buffer.data(), kWrapperBufferSize) == 0) return {};
  return buffer.data();
}

}  // namespace

uint32_t NVXMSIgetPKIAppDataFileFolder(const char* name, uint32_t code, const char* base, char* buffer,
                                       uint32_t size) {
  if (name == nullptr) return 0;
  std::string folder;
  switch (code) {
    case kPkiSettingsFolder:
      folder = (base != nullptr && *base != '\0') ? WithSlash(base) : UserConfigFolder();
      break;
    case kUserAppDataFolder:
      folder = UserConfigFolder();
      break;
    case kMachineDataFolder:
      folder = MachineFolder();
      break;
    default:
      return 0;
  }
  if (folder.empty()) return 0;
  return Answer(folder + name, buffer, size);
}

uint32_t NVXMSIisUserAdmin(const char* path) {
  if (path == nullptr || *path == '\0') return 0;
  // Walk up to the nearest folder that exists: whoever may write there may
  // create the missing folders below it.
  std::string folder = FolderOf(path);
  for (;;) {
    if (faccessat(AT_FDCWD, folder.c_str(), F_OK, AT_EACCESS) == 0) {
      return faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 1 : 0;
    }
    if (folder == "/" || folder == ".") return 0;
    folder = FolderOf(folder);
  }
}

uint32_t NVXMSIgetLogDirectory(char* buffer, uint32_t size) {
  const std::string base = XdgFolder("XDG_STATE_HOME", ".local/state/");
  if (base.empty()) return 0;
  return Answer(base + "nvx-pki/log", buffer, size);
}

uint32_t NVXMSIgetUserDirectory(char* buffer, uint32_t size) {
  const std::string home = HomeFolder();
  if (home.empty()) return 0;
  return Answer(WithSlash(home), buffer, size);
}

std::string CNVXMSI::GetPKIAppDataFileFolder(const std::string& name, uint32_t code, const char* base) const {
  std::vector<char> buffer(kWrapperBufferSize, '\0');
  if (NVXMSIgetPKIAppDataFileFolder(name.c_str(), code, base, buffer.data(), kWrapperBufferSize) == 0) return {};
  return buffer.data();
}

bool CNVXMSI::IsUserAdmin(const std::string& path) const { return NVXMSIisUserAdmin(path.c_str()) != 0; }

std::string CNVXMSI::GetLogDirectory() const { return CallForString(&NVXMSIgetLogDirectory); }

std::string CNVXMSI::GetUserDirectory() const { return CallForString(&NVXMSIgetUserDirectory); }

const CNVXMSI& InstallerHelper() {
  static const CNVXMSI helper;
  return helper;
}

}  // namespace pki::installer
