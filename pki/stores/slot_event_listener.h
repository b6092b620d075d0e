// SlotEventListener: what a PKCS#11 module's event thread (CPKCS11Reader)
// tells about card insertions and removals. The reader knows its listeners
// only through this interface, so it does not depend on the token providers
// that listen.
#ifndef PKI_STORES_SLOT_EVENT_LISTENER_H
#define PKI_STORES_SLOT_EVENT_LISTENER_H

#include <cstdint>

namespace pki::stores {

class SlotEventListener {
 public:
  virtual ~SlotEventListener() = default;
  // The slot whose events this listener takes.
  virtual uint32_t ListenedSlot() const = 0;
  // Something changed in that slot. Called on the reader's event thread,
  // while the reader holds the listener alive.
  virtual void OnSlotEvent(uint32_t slotId) = 0;
};

}  // namespace pki::stores

#endif
