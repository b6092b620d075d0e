/*
 * Bytes owns a malloc'd buffer and its length, with deep copies and moves that take over the
 * pointer. Set fills the buffer for the constructors and for copy assignment, and Clear frees it.
 * Set with length 0 and every move source end with a null pointer and length 0.
 */
#include "nvx/bytes.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace NVX {

Bytes::Bytes(uint32_t length, const unsigned char* data) { Set(length, data); }

Bytes::Bytes(const Bytes& other) { Set(other.length_, other.data_); }

Bytes::Bytes(Bytes&& other) noexcept
    : length_(std::exchange(other.length_, 0)), data_(std::exchange(other.data_, nullptr)) {}

Bytes::~Bytes() { Clear(); }

Bytes& Bytes::operator=(const Bytes& other) {
  if (this != &other) Set(other.length_, other.data_);
  return *this;
}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
  if (this != &other) {
    Clear();
    length_ = std::exchange(other.length_, 0);
    data_ = std::exchange(other.data_, nullptr);
  }
  return *this;
}

// Zero-length objects compare equal without memcmp, because their pointers may be null. A
// self-comparison returns before reading anything.
bool Bytes::operator==(const Bytes& other) const {
  if (this == &other) return true;
  if (length_ != other.length_) return false;
  return length_ == 0 || std::memcmp(data_, other.data_, length_) == 0;
}

void Bytes::Set(uint32_t length, const unsigned char* data) {
  if (length == 0) {
    Clear();
    return;
  }
  // The new buffer is filled before the old one is released, so that a
  // source inside this object's own buffer is still readable.
  auto* buffer = static_cast<unsigned char*>(std::malloc(length));
  // When allocation fails, the object is emptied before bad_alloc is thrown, so the old contents
  // are lost.
  if (buffer == nullptr) {
    Clear();
    throw std::bad_alloc();
  }
  // A null source with a non-zero length gives zeroed bytes: Set(4, nullptr) yields four zero
  // bytes.
  if (data != nullptr) {
    std::memcpy(buffer, data, length);
  } else {
    std::memset(buffer, 0, length);
  }
  std::free(data_);
  data_ = buffer;
  length_ = length;
}

void Bytes::Clear() {
  std::free(data_);
  data_ = nullptr;
  length_ = 0;
}

}  // namespace NVX
