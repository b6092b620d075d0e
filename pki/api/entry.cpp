// Load and unload of libpki: the process-wide instance lives from the
// library's constructor to its destructor.
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>

#include "pki/api/cpki.h"
#include "pki/crypto/facade.h"
#include "pki/platform/file_lock.h"
#include "pki/platform/module.h"
#include "pki/platform/paths.h"

namespace pki {

namespace {
std::atomic<CPKI*> g_instance{nullptr};
constexpr int kUnloadWaitMs = 3000;
}  // namespace

CPKI* ProcessInstance() { return g_instance.load(std::memory_order_acquire); }

std::string ProcessMutexPath() {
  const std::string folder = platform::RuntimeFolder();
  return folder.empty() ? std::string() : folder + "NVX_PKI_MUTEX.lock";
}

bool ReleaseProcessInstance(int timeoutMs) {
  // Orders this unload against other holders of "NVX_PKI_MUTEX". On a
  // time-out the instance is left alive rather than hanging the unload.
  platform::FileLock mutex(ProcessMutexPath());
  if (!mutex.Acquire(timeoutMs)) return false;
  auto instance = std::unique_ptr<CPKI>(g_instance.exchange(nullptr));
  instance.reset();
  return true;  // the lock is dropped when its descriptor closes
}

namespace {

__attribute__((constructor)) void LibraryLoad() {
  try {
    void* module = platform::OwnModuleHandle();
    SetFacadeModule(module);
    g_instance.store(std::make_unique<CPKI>(module).release(), std::memory_order_release);
  } catch (const std::exception&) {
    // A library without its instance cannot serve the exports; the forwarders
    // that check for it answer 25.
    g_instance.store(nullptr);
  }
}

__attribute__((destructor)) void LibraryUnload() {
  try {
    ReleaseProcessInstance(kUnloadWaitMs);
  } catch (const std::exception&) {
  }
}

}  // namespace
}  // namespace pki
