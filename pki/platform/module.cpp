/*
 * Finds the module that holds this code, and its path on disk, by asking dladdr which loaded
 * object contains the address of a local function.
 */
#include "pki/platform/module.h"

#include <dlfcn.h>

namespace pki::platform {

namespace {
// Any function of this module serves as the address dladdr looks up.
void Anchor() {}

bool Lookup(Dl_info* info) {
  return dladdr(reinterpret_cast<void*>(&Anchor), info) != 0;
}
}  // namespace

void* OwnModuleHandle() {
  Dl_info info{};
  return Lookup(&info) ? info.dli_fbase : nullptr;
}

std::string OwnModulePath() {
  Dl_info info{};
  if (!Lookup(&info) || info.dli_fname == nullptr) return {};
  std::string path = info.dli_fname;
  // A relative name from dladdr is resolved with realpath against the current folder; when that
  // fails the relative name is returned.
  if (!path.empty() && path[0] != '/') {
    char resolved[4096];
    if (realpath(path.c_str(), resolved) != nullptr) path = resolved;
  }
  return path;
}

std::string OwnModuleFolder() {
  const std::string path = OwnModulePath();
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // The slash is kept: "/usr/lib/libpki.so" gives "/usr/lib/".
  return path.substr(0, slash + 1);
}

}  // namespace pki::platform
