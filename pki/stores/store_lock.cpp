/*
 * Holds the cross-process lock of one store file through a FileLock on "<path>.lock", taken at
 * construction and released by Unlock() or by destruction.
 */
#include "pki/stores/store_lock.h"

#include <stdexcept>

namespace pki::stores {

StoreLock::StoreLock(const std::string& storePath) : lock_(storePath + ".lock", true) {
  if (!lock_.Acquire(-1)) throw std::runtime_error("Failed to acquire lock on file mutex");
}

StoreLock::~StoreLock() {
  if (lock_.Held()) lock_.Release();
}

void StoreLock::Unlock() {
  if (!lock_.Release()) throw std::runtime_error("Could not release mutex");
}

}  // namespace pki::stores
