// Load and unload of libpki: the process-wide instance lives from the
// library's constructor to its destructor.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "pki/api/cpki.h"
#include "pki/api/instances.h"
#include "pki/crypto/facade.h"
#include "pki/platform/file_lock.h"
#include "pki/platform/late_libraries.h"
#include "pki/platform/module.h"
#include "pki/platform/paths.h"
#include "pki/retrieval/query_runner.h"

namespace pki {

namespace {
std::atomic<CPKI*> g_instance{nullptr};
constexpr int kUnloadWaitMs = 3000;

// The lock file's path, worked out at load: the unload may run after the
// host's own exit handlers, when looking up files (a stat of the runtime
// folder) may no longer work, so it only uses what it was given at load.
// A plain array has no destructor that could run before the unload.
std::array<char, 4096> g_mutexPath{};
std::atomic<bool> g_mutexPathKnown{false};

std::string LookUpProcessMutexPath() {
  const std::string folder = platform::RuntimeFolder();
  return folder.empty() ? std::string() : folder + "NVX_PKI_MUTEX.lock";
}

void RememberProcessMutexPath() {
  const std::string path = LookUpProcessMutexPath();
  if (path.size() >= g_mutexPath.size()) return;
  std::copy(path.begin(), path.end(), g_mutexPath.begin());
  g_mutexPath[path.size()] = '\0';
  g_mutexPathKnown.store(true, std::memory_order_release);
}
}  // namespace

CPKI* ProcessInstance() { return g_instance.load(std::memory_order_acquire); }

std::string ProcessMutexPath() {
  if (g_mutexPathKnown.load(std::memory_order_acquire)) return std::string(g_mutexPath.data());
  return LookUpProcessMutexPath();
}

bool ReleaseProcessInstance(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Orders this unload against other holders of "NVX_PKI_MUTEX". On a
  // time-out the instance is left alive rather than hanging the unload.
  // Only the path known at load is used (see g_mutexPath).
  const bool known = g_mutexPathKnown.load(std::memory_order_acquire);
  platform::FileLock mutex(known ? std::string(g_mutexPath.data()) : std::string());
  if (!mutex.Acquire(timeoutMs)) return false;
  // A host thread may still wait in a validation of this instance (a
  // download): it is cancelled and must have returned before the instance
  // goes. If it does not return in time the instance is left alive too.
  CPKI* instance = ProcessInstance();
  if (instance != nullptr) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!instance->StopValidations(std::max(left, std::chrono::milliseconds(0)))) return false;
  }
  std::unique_ptr<CPKI>(g_instance.exchange(nullptr)).reset();
  return true;  // the lock is dropped when its descriptor closes
}

namespace {

// Runs when the process exits, before OpenSSL's own clean-up and the
// library's static objects go (both were set up before it was registered):
// downloads and validations still running in other threads, of every
// instance, are cancelled and given the unload's time to end. The
// process-wide instance itself goes at unload.
void StopValidationsAtExit() {
  try {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kUnloadWaitMs);
    const auto left = [deadline] {
      return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                      std::chrono::milliseconds(0));
    };
    // Downloads of every instance (the host's own ones too) are cancelled,
    // none starts any more, and their workers are waited for: a worker still
    // inside libcurl or OpenSSL would race with OpenSSL's clean-up.
    RemoteQueryRunner::StopAllForExit(left());
    // Then the validations that waited for them get the rest of the time.
    ForEachInstance([&left](CPKI& instance) { instance.StopValidations(left()); });
  } catch (const std::exception&) {
  }
}

// The same for downloads, registered again whenever libcurl or libldap has
// been loaded (after the handlers those libraries and theirs registered), so
// that no download worker still runs in them when their handlers run.
void StopDownloadsAtExit() {
  try {
    RemoteQueryRunner::StopAllForExit(std::chrono::milliseconds(kUnloadWaitMs));
  } catch (const std::exception&) {
  }
}

void AfterLateLoad() { std::atexit(&StopDownloadsAtExit); }

__attribute__((constructor)) void LibraryLoad() {
  try {
    void* module = platform::OwnModuleHandle();
    SetFacadeModule(module);
    RememberProcessMutexPath();
    g_instance.store(std::make_unique<CPKI>(module).release(), std::memory_order_release);
    // OpenSSL registers its clean-up at exit on its first full start-up;
    // starting it here (without reading any configuration) puts that
    // clean-up before ours in the registration order, so ours runs first.
    GetCryptoApi()->OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    std::atexit(&StopValidationsAtExit);
    SetLateLoadHook(&AfterLateLoad);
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
