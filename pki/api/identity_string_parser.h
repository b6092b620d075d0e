// CIdentityStringParser: reads and edits a host's identity string and looks
// up the certificate it names.
#ifndef PKI_API_IDENTITY_STRING_PARSER_H
#define PKI_API_IDENTITY_STRING_PARSER_H

#include <cstdint>
#include <string>

#include "pki/identity_string.h"
#include "pki/user_certificates.h"

namespace pki {

class CIdentityStringParser final : public IIdentityStringParser {
 public:
  CIdentityStringParser() = default;
  ~CIdentityStringParser() = default;
  CIdentityStringParser(const CIdentityStringParser&) = delete;
  CIdentityStringParser& operator=(const CIdentityStringParser&) = delete;

  uint32_t Parse(const char* line) override;
  uint32_t GetCertMode() override;
  uint32_t SetCertMode(int32_t mode) override;
  uint32_t SetCertLabel(const char* label) override;
  const char* GetCertLabelText() override;
  const char* GetIdentityString() override;
  const char* GetCertLabel() override;
  uint32_t SetFilter(const char* filter, uint32_t* errorPosition) override;
  const char* GetFilter() override;
  uint32_t ValidateFilter(const char* filter, uint32_t* errorPosition) override;
  uint32_t SelectCertificate(const char* label) override;
  const char* GetCertDisplayName() override;
  uint32_t GetCertKeyType() override;
  uint32_t GetCertStoreType() override;
  const char* GetSelectedLabel() override;

 private:
  // Replaces the certificate section by `section` ("CERT:..."); `alone` is
  // the line when nothing else is kept.
  void WriteCertSection(const std::string& section, const std::string& alone);
  void RemoveCertSection();
  void ForgetDroppedFilter();

  std::string identityString_;
  std::string certLabel_;  // scratch result of GetCertLabel
  std::string filter_;
  std::string selectedLabel_;
  std::string displayName_;
  uint32_t keyType_ = PKI_KEY_OTHER;
  uint32_t storeType_ = PKI_NO_STORE_TYPE;
};

}  // namespace pki

#endif
