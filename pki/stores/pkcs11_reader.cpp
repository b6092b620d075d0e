#include "pki/stores/pkcs11_reader.h"

#include <dlfcn.h>
#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <p11-kit/p11-kit.h>

#include "pki/platform/late_libraries.h"
#include "pki/stores/caller_log.h"

namespace {

// Result codes after which the event thread waits again after a pause.
constexpr CK_RV kPassingFailure1 = CKR_FUNCTION_FAILED;
constexpr CK_RV kPassingFailure2 = 0xB4;

std::string Trimmed(const unsigned char* text, size_t size) {
  std::string value(reinterpret_cast<const char*>(text), size);
  const auto end = value.find_last_not_of(" \0", std::string::npos, 2);
  return end == std::string::npos ? std::string() : value.substr(0, end + 1);
}

}  // namespace

struct CPKCS11Reader::EventState {
  std::string path;
  CK_C_WaitForSlotEvent wait = nullptr;
  std::atomic<bool> stop{false};
  std::mutex mutex;  // guards registrations and ended
  std::condition_variable changed;
  bool started = false;
  bool ended = false;
  std::vector<std::weak_ptr<pki::stores::SlotEventListener>> registrations;
  std::vector<const pki::stores::SlotEventListener*> registered;  // same order
};

std::string CPKCS11Reader::ResolveModule(const std::string& module) {
  if (module.find('/') != std::string::npos) return module;
  std::string path;
  // libp11-kit is loaded by the first entry that names a registered module.
  if (!pki::LoadLateLibrary(pki::LateLibrary::kP11Kit, nullptr)) return path;
  // Unmanaged: the modules are only looked at, not initialised.
  CK_FUNCTION_LIST** modules = p11_kit_modules_load(nullptr, P11_KIT_MODULE_UNMANAGED);
  if (modules == nullptr) return path;
  for (CK_FUNCTION_LIST** each = modules; *each != nullptr && path.empty(); ++each) {
    char* name = p11_kit_module_get_name(*each);
    if (name != nullptr && strcasecmp(name, module.c_str()) == 0) {
      if (char* file = p11_kit_module_get_filename(*each)) {
        path = file;
        free(file);
      }
    }
    free(name);
  }
  p11_kit_modules_release(modules);
  return path;
}

std::string CPKCS11Reader::ModuleFile(const std::string& module) {
  const std::string path = ResolveModule(module);
  if (path.empty()) return path;
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string file = real;
  free(real);
  return file;
}

CPKCS11Reader::CPKCS11Reader(const std::string& module, const pki::Logger* logger)
    : name_(module.substr(0, 259)), logger_(logger), events_(std::make_shared<EventState>()) {
  path_ = ResolveModule(name_);
  file_ = ModuleFile(name_);
  events_->path = path_.empty() ? name_ : path_;
  if (path_.empty()) {
    if (logger_ != nullptr) logger_->Log("PKCS11: No module registered as '%s'.", name_.c_str());
    return;
  }
  handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    if (logger_ != nullptr) logger_->Log("PKCS11: Unable to load module '%s'.", path_.c_str());
    return;
  }
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle_, "C_GetFunctionList"));
  CK_FUNCTION_LIST* list = nullptr;
  if (getList == nullptr || getList(&list) != CKR_OK || list == nullptr) {
    if (logger_ != nullptr) logger_->Log("PKCS11: Module '%s' has no function list.", path_.c_str());
    return;
  }
  functions_ = *list;
  hasFunctions_ = true;
  events_->wait = functions_.C_WaitForSlotEvent;

  // The library calls the module from host threads and its event thread.
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  initializeResult_ = functions_.C_Initialize != nullptr ? functions_.C_Initialize(&args) : CKR_GENERAL_ERROR;
  initializedHere_ = initializeResult_ == CKR_OK;
  // Another part of the process loaded the module first: it is usable.
  if (initializeResult_ == CKR_CRYPTOKI_ALREADY_INITIALIZED) initializeResult_ = CKR_OK;
  if (initializeResult_ != CKR_OK) {
    if (logger_ != nullptr) {
      logger_->Log("PKCS11: Module '%s' failed to initialize. Error 0x%08lx.", path_.c_str(), initializeResult_);
    }
    return;
  }
  loaded_ = true;
  if (functions_.C_GetInfo != nullptr) functions_.C_GetInfo(&info_);
}

CPKCS11Reader::~CPKCS11Reader() {
  events_->stop = true;
  {
    std::lock_guard<std::mutex> lock(events_->mutex);
    events_->changed.notify_all();
  }
  if (loaded_.exchange(false) && initializedHere_ && functions_.C_Finalize != nullptr) {
    // Makes a C_WaitForSlotEvent in progress return. A module that another
    // part of the process initialised is left to it.
    functions_.C_Finalize(nullptr);
  }
  bool unload = true;
  std::lock_guard<std::mutex> threadLock(threadMutex_);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      // The last provider went away on the event thread itself: that thread
      // is in the library's code and ends as soon as it returns here.
      thread_.detach();
    } else {
      std::unique_lock<std::mutex> lock(events_->mutex);
      const bool ended = events_->changed.wait_for(lock, std::chrono::milliseconds(kThreadStopMs),
                                                   [&] { return events_->ended; });
      lock.unlock();
      if (ended) {
        thread_.join();
      } else {
        // A thread cannot be ended safely from outside, and the module's
        // code must stay mapped while the thread may still run in it.
        if (logger_ != nullptr) {
          logger_->Log("PKCS11: Slot event thread of reader (%s) did not end within %u ms; the module stays loaded.",
                       events_->path.c_str(), kThreadStopMs);
        }
        thread_.detach();
        unload = false;
      }
    }
  }
  if (handle_ != nullptr && unload) dlclose(handle_);
}

bool CPKCS11Reader::MatchesName(const char* name) const {
  if (name == nullptr) return false;
  if (strcasecmp(name, name_.c_str()) == 0 || (!path_.empty() && strcasecmp(name, path_.c_str()) == 0)) return true;
  // Another path to the same file.
  return std::strchr(name, '/') != nullptr && !file_.empty() && ModuleFile(name) == file_;
}

CK_RV CPKCS11Reader::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot) {
  if (!IsLoaded() || functions_.C_WaitForSlotEvent == nullptr) return CKR_FUNCTION_FAILED;
  return functions_.C_WaitForSlotEvent(flags, slot, nullptr);
}

CK_RV CPKCS11Reader::GetInfo(CK_INFO* info) const {
  if (!IsLoaded() || info == nullptr) return CKR_FUNCTION_FAILED;
  *info = info_;
  return CKR_OK;
}

std::string CPKCS11Reader::Manufacturer() const {
  return Trimmed(info_.manufacturerID, sizeof(info_.manufacturerID));
}

bool CPKCS11Reader::EventThreadRunning() const {
  std::lock_guard<std::mutex> lock(events_->mutex);
  return events_->started && !events_->ended;
}

void CPKCS11Reader::Register(const std::weak_ptr<pki::stores::SlotEventListener>& provider,
                             const pki::stores::SlotEventListener* raw) {
  {
    std::lock_guard<std::mutex> lock(events_->mutex);
    events_->registrations.push_back(provider);
    events_->registered.push_back(raw);
  }
  StartEventThread();
}

void CPKCS11Reader::Deregister(const pki::stores::SlotEventListener* provider) {
  std::lock_guard<std::mutex> lock(events_->mutex);
  for (size_t i = events_->registered.size(); i-- > 0;) {
    if (events_->registered[i] == provider) {
      events_->registered.erase(events_->registered.begin() + static_cast<std::ptrdiff_t>(i));
      events_->registrations.erase(events_->registrations.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void CPKCS11Reader::StartEventThread() {
  std::lock_guard<std::mutex> threadLock(threadMutex_);
  {
    std::lock_guard<std::mutex> lock(events_->mutex);
    if (thread_.joinable() && !events_->ended) return;  // one runs
  }
  if (thread_.joinable()) thread_.join();  // it has ended
  // A module that did not initialise has no event source: no thread that
  // could only spin.
  if (!IsLoaded() || events_->wait == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(events_->mutex);
    events_->ended = false;
    events_->started = true;
  }
  thread_ = std::thread(&CPKCS11Reader::EventLoop, events_);
}

void CPKCS11Reader::EventLoop(const std::shared_ptr<EventState>& state) {
  // The thread works for no host call: its lines go to every instance.
  const pki::CallerLogScope scope(pki::InstancesLogger());
  const pki::Logger* log = pki::StoreLogger();
  CK_RV rv = CKR_OK;
  while (!state->stop) {
    CK_SLOT_ID slot = 0;
    rv = state->wait(0, &slot, nullptr);
    if (state->stop) break;
    if (rv == kPassingFailure1 || rv == kPassingFailure2) {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->changed.wait_for(lock, std::chrono::milliseconds(kRetryPauseMs), [&] { return state->stop.load(); });
      continue;
    }
    if (rv != CKR_OK) {
      // CKR_FUNCTION_NOT_SUPPORTED among others: the module has no events.
      log->Log("PKCS11: Slot event thread for reader (%s) ended. Error 0x%08lx.", state->path.c_str(), rv);
      break;
    }
    Dispatch(*state, slot);
  }
  std::lock_guard<std::mutex> lock(state->mutex);
  state->ended = true;
  state->changed.notify_all();
}

void CPKCS11Reader::Dispatch(EventState& state, CK_SLOT_ID slot) {
  const pki::Logger* log = pki::StoreLogger();
  log->Log("PKCS11: Slot event notification on slot %lu.", slot);
  std::vector<std::weak_ptr<pki::stores::SlotEventListener>> registrations;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    registrations = state.registrations;
  }
  for (const auto& weak : registrations) {
    if (state.stop) return;
    // Held while the provider handles the event: it cannot go away meanwhile.
    const std::shared_ptr<pki::stores::SlotEventListener> provider = weak.lock();
    if (provider == nullptr) continue;
    log->Log("PKCS11: Only notify slot %lu.", slot);
    if (provider->ListenedSlot() != slot) continue;
    log->Log("PKCS11: Slot event notifiy provider (%s, %lu).", state.path.c_str(), slot);
    provider->OnSlotEvent(static_cast<uint32_t>(slot));
  }
}
