/*
 * Wraps an NVX::Cert and its store type as an IUserCertificate, working out key type and usage
 * class again on each call and building the identity label once. CUserCertificateList owns its
 * elements as a singly linked chain through each element's next_, keeps a raw tail for appending
 * and a cursor for GetNext. Remove gives the unlinked element back to the caller and steps the
 * cursor back, so a walk can continue past it.
 */
#include "pki/stores/user_certificate.h"

#include <openssl/obj_mac.h>

#include "pki/stores/identity_label.h"

namespace pki {

uint32_t KeyTypeOf(const NVX::Cert& cert) {
  switch (cert.GetPubKeyType()) {
    case EVP_PKEY_RSA: return PKI_KEY_RSA;
    case EVP_PKEY_DSA: return PKI_KEY_DSA;
    case EVP_PKEY_EC: return PKI_KEY_EC;
    default: return PKI_KEY_OTHER;
  }
}

uint32_t UsageOf(const NVX::Cert& cert) {
  constexpr uint32_t kDigitalSignature = 0x80, kNonRepudiation = 0x40;
  constexpr uint32_t kAnyPurpose = 0x100, kEmailProtection = 0x4, kClientAuth = 0x2;
  const uint32_t extended = cert.GetExtKeyUsage();
  // An absent extended key usage reads as every bit set; such a certificate
  // is judged by its key usage.
  if (extended == 0x7FFFFFFF || extended == 0xFFFFFFFF) {
    const uint32_t usage = cert.GetKeyUsage();
    const uint32_t signing = kDigitalSignature | kNonRepudiation;
    // Example: key usage 0xC0 has both bits and gives 2; 0x80 alone gives 0xFFFFFFFF.
    return (usage & signing) == signing ? 2 : 0xFFFFFFFF;
  }
  if (extended & kAnyPurpose) return 3;
  if (extended & kEmailProtection) return 1;
  if (extended & kClientAuth) return 0;
  return 0xFFFFFFFF;
}

CUserCertificate::CUserCertificate(NVX::Cert cert, uint32_t storeType)
    : cert_(std::move(cert)), storeType_(storeType) {}

const char* CUserCertificate::GetIdentityLabel() {
  // An empty result from BuildIdentityLabel is built again on the next call.
  if (label_.empty()) {
    const NVX::Bytes hash = cert_.GetPubKeyHash();
    label_ = BuildIdentityLabel(storeType_, cert_.GetSubjectSimpleName(), hash.GetData(), hash.Len());
  }
  return label_.c_str();
}

CUserCertificateList::~CUserCertificateList() {
  // Unlink iteratively so a long list does not recurse through its owners.
  while (head_) head_ = std::move(head_->next_);
}

void CUserCertificateList::Append(std::unique_ptr<CUserCertificate> cert) {
  CUserCertificate* raw = cert.get();
  if (tail_ == nullptr) {
    head_ = std::move(cert);
  } else {
    tail_->next_ = std::move(cert);
  }
  // Taken from raw because cert is empty after the move.
  tail_ = raw;
  ++count_;
}

IUserCertificate* CUserCertificateList::GetNext() {
  if (!started_) {
    started_ = true;
    cursor_ = head_.get();
  } else if (cursor_ != nullptr) {
    cursor_ = cursor_->next_.get();
  }
  return cursor_;
}

IUserCertificate* CUserCertificateList::Remove(IUserCertificate* cert) {
  if (cert == nullptr) return nullptr;
  CUserCertificate* previous = nullptr;
  for (CUserCertificate* node = head_.get(); node != nullptr; previous = node, node = node->next_.get()) {
    if (node != cert) continue;
    std::unique_ptr<CUserCertificate> owned;
    if (previous == nullptr) {
      owned = std::move(head_);
      head_ = std::move(owned->next_);
    } else {
      owned = std::move(previous->next_);
      previous->next_ = std::move(owned->next_);
    }
    // Removing the last element makes its predecessor the tail, or null for a now empty list.
    if (tail_ == node) tail_ = previous;
    // Keep the walk going from the element before the removed one.
    if (cursor_ == node) cursor_ = previous;
    // The head was removed while the cursor was on it, so the next GetNext starts again at the new
    // head.
    if (cursor_ == nullptr && previous == nullptr) started_ = false;
    --count_;
    // The caller owns the returned element; a pointer not in the list gives null and changes
    // nothing.
    return owned.release();
  }
  return nullptr;
}

}  // namespace pki
