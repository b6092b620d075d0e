// NVX::Bytes: the owning byte buffer in which encodings, keys, key hashes and
// signatures cross the library's boundary.
#ifndef NVX_BYTES_H
#define NVX_BYTES_H

#include <cstdint>

#include "nvx/export.h"

namespace NVX {

// Invariants: data is null exactly when the length is 0; every copy is deep,
// so two objects never share a buffer. Allocation failure throws
// std::bad_alloc and leaves the object empty.
class NVX_API Bytes {
 public:
  // Copies `length` bytes from `data`, or zero-fills them when `data` is null.
  explicit Bytes(uint32_t length = 0, const unsigned char* data = nullptr);
  Bytes(const Bytes& other);
  Bytes(Bytes&& other) noexcept;
  virtual ~Bytes();

  Bytes& operator=(const Bytes& other);
  Bytes& operator=(Bytes&& other) noexcept;
  // Same object, both empty, or same length and contents.
  bool operator==(const Bytes& other) const;

  // Replaces the contents as the constructor would; `data` may point into
  // this object's own buffer. A length of 0 empties the buffer.
  void Set(uint32_t length, const unsigned char* data);
  void Clear();
  const unsigned char* GetData() const { return data_; }
  uint32_t Len() const { return length_; }

 private:
  uint32_t length_ = 0;
  unsigned char* data_ = nullptr;
};

}  // namespace NVX

#endif
