#include "pki/api/instances.h"

#include "pki/base/immortal.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace pki {

namespace {
// The list and its lock outlive every static destructor: the library's unload
// (and instances that a host deletes late) still use them at process exit.
// Recursive: a host callback reached through the relay may create or delete
// an instance on the same thread.
std::recursive_mutex& ListLock() {
  static Immortal<std::recursive_mutex> lock;
  return lock.Get();
}
std::vector<CPKI*>& List() {
  static Immortal<std::vector<CPKI*>> list;
  return list.Get();
}
}  // namespace

void RegisterInstance(CPKI* instance) {
  std::lock_guard<std::recursive_mutex> lock(ListLock());
  List().push_back(instance);
}

void UnregisterInstance(CPKI* instance) {
  std::lock_guard<std::recursive_mutex> lock(ListLock());
  auto& list = List();
  list.erase(std::remove(list.begin(), list.end(), instance), list.end());
}

void ForEachInstance(const std::function<void(CPKI&)>& visit) {
  std::lock_guard<std::recursive_mutex> lock(ListLock());
  // A copy, so that a callback that deletes an instance does not disturb the
  // walk; instances removed meanwhile are skipped.
  const std::vector<CPKI*> snapshot = List();
  for (CPKI* instance : snapshot) {
    const auto& list = List();
    if (std::find(list.begin(), list.end(), instance) != list.end()) visit(*instance);
  }
}

}  // namespace pki
