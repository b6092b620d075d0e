// CPKCS11Reader: one loaded PKCS#11 module, shared by every token provider
// of that module, and the event thread that waits for its slot events.
#ifndef PKI_STORES_PKCS11_READER_H
#define PKI_STORES_PKCS11_READER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "pki/base/logger.h"
#include "pki/pki.h"
#include "pki/stores/slot_event_listener.h"

class CPKCS11Reader {
 public:
  // How long the destruction waits for the event thread after C_Finalize.
  static constexpr unsigned kThreadStopMs = 3000;
  // Pause before waiting again when the module reports a passing failure.
  static constexpr unsigned kRetryPauseMs = 1000;

  // Loads `module`: a path, or (without "/") the name of a module
  // registered with p11-kit. A failure leaves an unloaded reader.
  CPKCS11Reader(const std::string& module, const pki::Logger* logger);
  ~CPKCS11Reader();
  CPKCS11Reader(const CPKCS11Reader&) = delete;
  CPKCS11Reader& operator=(const CPKCS11Reader&) = delete;

  // Case-insensitive comparison with the module name the reader was made for
  // and with the path it resolved to; a path to the same file matches too.
  bool MatchesName(const char* name) const;
  bool IsLoaded() const { return handle_ != nullptr && loaded_.load(); }
  // C_WaitForSlotEvent; CKR_FUNCTION_FAILED when not loaded.
  CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot);
  // Copies the module information; CKR_FUNCTION_FAILED when not loaded.
  CK_RV GetInfo(CK_INFO* info) const;

  const std::string& Name() const { return name_; }
  const std::string& Path() const { return path_; }
  // The module file with links resolved: one module, however it is named.
  const std::string& File() const { return file_; }
  // The same for a module field; empty when it names no file.
  static std::string ModuleFile(const std::string& module);
  // The module's function list (a copy); null when the module has none.
  CK_FUNCTION_LIST* Functions() { return hasFunctions_ ? &functions_ : nullptr; }
  // The manufacturer identifier of C_GetInfo, without the blank padding.
  std::string Manufacturer() const;
  // True while the event thread runs.
  bool EventThreadRunning() const;
  // The result of C_Initialize (CKR_OK also for "already initialised").
  CK_RV InitializeResult() const { return initializeResult_; }

  // Slot-event registrations (one per token provider of this module).
  // Register starts the event thread when none runs; `raw` is the
  // listener's address, by which Deregister finds it.
  void Register(const std::weak_ptr<pki::stores::SlotEventListener>& listener,
                const pki::stores::SlotEventListener* raw);
  void Deregister(const pki::stores::SlotEventListener* listener);

  // The path a module field names: itself when it holds "/", else the file
  // of the p11-kit module of that name; empty when none is registered.
  static std::string ResolveModule(const std::string& module);

 private:
  struct EventState;

  void StartEventThread();
  static void EventLoop(const std::shared_ptr<EventState>& state);
  static void Dispatch(EventState& state, CK_SLOT_ID slot);

  std::string name_;
  std::string path_;
  std::string file_;
  void* handle_ = nullptr;
  // C_Initialize was this reader's (not "already initialised" by another
  // part of the process, which then finalises it itself).
  bool initializedHere_ = false;
  std::atomic<bool> loaded_{false};
  bool hasFunctions_ = false;
  CK_FUNCTION_LIST functions_{};
  CK_INFO info_{};
  CK_RV initializeResult_ = CKR_GENERAL_ERROR;
  const pki::Logger* logger_;
  // Everything the event thread touches lives here, shared with the thread,
  // so that a thread that outlives the reader never reaches freed memory.
  std::shared_ptr<EventState> events_;
  std::mutex threadMutex_;  // guards thread_
  std::thread thread_;
};

#endif
