/*
 * Routes store log lines by thread. StoreLogger's callback forwards each line to the logger that a
 * CallerLogScope put in a thread-local slot, and drops the line when the slot is empty. Each scope
 * saves the slot and restores it, so scopes nest. CollectedStoreLines installs its own collecting
 * logger as the scope. InstancesLogger forwards to a relay that it loads atomically on each line.
 */
#include "pki/stores/caller_log.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace pki {

namespace {

thread_local const Logger* t_caller = nullptr;
std::atomic<PkiLogCallback> g_instanceRelay{nullptr};

void ToCaller(const char* line, uint64_t) {
  if (const Logger* caller = t_caller) caller->Deliver(line);
}

}  // namespace

const Logger* StoreLogger() {
  // Never destroyed: store objects and threads may still log while the
  // process exits.
  static const Logger* const logger = [] {
    auto made = std::make_unique<Logger>();
    made->SetCallback(&ToCaller, 0);
    return made.release();
  }();
  return logger;
}

// A null caller neither sets nor restores the slot, so an outer route stays in effect.
CallerLogScope::CallerLogScope(const Logger* caller) : active_(caller != nullptr), previous_(t_caller) {
  if (active_) t_caller = caller;
}

CallerLogScope::~CallerLogScope() {
  if (active_) t_caller = previous_;
}

// scope_ is declared after collector_, so the collector exists before lines are routed to it, and
// the route is undone before the collector is destroyed. The callback context carries this
// object's address.
CollectedStoreLines::CollectedStoreLines() : scope_(&collector_) {
  collector_.SetCallback(&Collect, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)));
}

CollectedStoreLines::~CollectedStoreLines() = default;

void CollectedStoreLines::Collect(const char* line, uint64_t context) {
  auto* self = reinterpret_cast<CollectedStoreLines*>(static_cast<uintptr_t>(context));
  if (self != nullptr) self->lines_.emplace_back(line);
}

std::vector<std::string> CollectedStoreLines::Take() {
  std::vector<std::string> taken;
  taken.swap(lines_);
  return taken;
}

void SetInstanceLogRelay(PkiLogCallback relay) { g_instanceRelay = relay; }

const Logger* InstancesLogger() {
  // Never destroyed, like StoreLogger().
  static const Logger* const logger = [] {
    auto made = std::make_unique<Logger>();
    made->SetCallback(
        [](const char* line, uint64_t context) {
          if (PkiLogCallback relay = g_instanceRelay.load()) relay(line, context);
        },
        0);
    return made.release();
  }();
  return logger;
}

void DeliverLines(const Logger* logger, const std::vector<std::string>& lines) {
  if (logger == nullptr) return;
  for (const std::string& line : lines) logger->Deliver(line.c_str());
}

}  // namespace pki
