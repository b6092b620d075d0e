// Load and unload of libpki: the process-wide instance lives from the
// library's constructor to its destructor.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Orders this unload against other holders of "NVX_PKI_MUTEX". On a
  // time-out the instance is left alive rather than hanging the unload.
  platform::FileLock mutex(ProcessMutexPath());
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
// validations still waiting in other threads are cancelled and given the
// unload's time to return. The instance itself goes at unload.
void StopValidationsAtExit() {
  try {
    if (CPKI* instance = ProcessInstance()) instance->StopValidations(std::chrono::milliseconds(kUnloadWaitMs));
  } catch (const std::exception&) {
  }
}

__attribute__((constructor)) void LibraryLoad() {
  try {
    void* module = platform::OwnModuleHandle();
    SetFacadeModule(module);
    g_instance.store(std::make_unique<CPKI>(module).release(), std::memory_order_release);
    // OpenSSL registers its clean-up at exit on its first full start-up;
    // starting it here (without reading any configuration) puts that
    // clean-up before ours in the registration order, so ours runs first.
    GetCryptoApi()->OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    std::atexit(&StopValidationsAtExit);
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
