// Immortal<T>: a T constructed in place and never destroyed. For the
// process-wide objects that threads may still use while the process exits
// (after static destructors have run): their memory stays valid until the
// process is gone.
#ifndef PKI_BASE_IMMORTAL_H
#define PKI_BASE_IMMORTAL_H

#include <new>

namespace pki {

template <class T>
class Immortal {
 public:
  Immortal() { new (&value_) T(); }
  ~Immortal() {}
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;
  T& Get() { return value_; }

 private:
  union {
    T value_;
  };
};

}  // namespace pki

#endif
