// The list of living CPKI instances, walked by the slot-event relay.
#ifndef PKI_API_INSTANCES_H
#define PKI_API_INSTANCES_H

#include <functional>

namespace pki {

class CPKI;

// Appends at the end; instances are kept in creation order.
void RegisterInstance(CPKI* instance);
// Removes every entry that points to the instance.
void UnregisterInstance(CPKI* instance);
// Calls `visit` for each instance in list order while holding the list's
// lock, so no instance is destroyed during the walk.
void ForEachInstance(const std::function<void(CPKI&)>& visit);

}  // namespace pki

#endif
