#include "pki/api/identity_string_parser.h"

#include <memory>
#include <string_view>

#include "pki/api/cpki.h"
#include "pki/stores/store_manager.h"

namespace pki {

namespace {

constexpr std::string_view kCert = "CERT";
constexpr std::string_view kFilter = "FILTER";
constexpr std::string_view kCertSection = "CERT:";
constexpr std::string_view kFilterSection = "FILTER:";
constexpr std::string_view kAutomatic = "AT_CX";
constexpr char kSeparator = '|';
constexpr size_t npos = std::string::npos;

// The first keyword ("CERT" or "FILTER") at or after `from`.
size_t NextKeyword(std::string_view text, size_t from) {
  const size_t cert = text.find(kCert, from);
  const size_t filter = text.find(kFilter, from);
  return cert < filter ? cert : filter;
}

bool HasKeyword(std::string_view text) { return NextKeyword(text, 0) != npos; }

// The certificate section that starts at `certAt` selects automatically.
bool IsAutomatic(std::string_view line, size_t certAt) { return line.find(kAutomatic, certAt) != npos; }

}  // namespace

uint32_t CIdentityStringParser::Parse(const char* line) {
  identityString_.clear();
  selectedLabel_.clear();
  filter_.clear();
  if (line == nullptr) return 0;
  identityString_ = line;
  if (!HasKeyword(identityString_)) {
    selectedLabel_ = identityString_;
    return 0;
  }
  // Every "FILTER" section is read; the last one wins. Its value runs to the
  // separator in front of the next keyword, or to the end of the line.
  for (size_t at = identityString_.find(kFilter); at != npos; at = identityString_.find(kFilter, at + 1)) {
    const size_t begin = at + kFilterSection.size();
    const size_t next = NextKeyword(identityString_, at + kFilter.size());
    const size_t end = next == npos ? identityString_.size() : next - 1;
    filter_ = begin < end ? identityString_.substr(begin, end - begin) : std::string();
  }
  return 0;
}

uint32_t CIdentityStringParser::GetCertMode() {
  if (identityString_.empty()) return PKI_CERT_MODE_NONE;
  const size_t cert = identityString_.find(kCert);
  if (cert == npos) return HasKeyword(identityString_) ? PKI_CERT_MODE_NONE : PKI_CERT_MODE_LABEL;
  return IsAutomatic(identityString_, cert) ? PKI_CERT_MODE_AUTOMATIC : PKI_CERT_MODE_LABEL;
}

uint32_t CIdentityStringParser::SetCertMode(int32_t mode) {
  if (mode == 0) return SetCertLabel(nullptr);
  if (mode != 1) return 0;
  // The automatic section replaces the certificate section as a whole, so
  // that the line never reads "CERT:CERT:AT_CX".
  const std::string automatic = std::string(kCertSection) + std::string(kAutomatic);
  WriteCertSection(automatic, automatic);
  ForgetDroppedFilter();
  return 0;
}

uint32_t CIdentityStringParser::SetCertLabel(const char* label) {
  if (label == nullptr || *label == '\0') {
    RemoveCertSection();
    selectedLabel_.clear();
  } else {
    const std::string section = std::string(kCertSection) + label;
    // A bare label is the whole line; one that holds a keyword would read
    // back as sections, so it is written as a certificate section instead.
    WriteCertSection(section, HasKeyword(label) ? section : std::string(label));
  }
  ForgetDroppedFilter();
  return 0;
}

// A filter that the line no longer holds is not reported either.
void CIdentityStringParser::ForgetDroppedFilter() {
  if (identityString_.find(kFilter) == npos) filter_.clear();
}

void CIdentityStringParser::WriteCertSection(const std::string& section, const std::string& alone) {
  if (identityString_.empty()) {
    identityString_ = alone;
    return;
  }
  const size_t cert = identityString_.find(kCert);
  if (cert != npos && !IsAutomatic(identityString_, cert)) {
    // The certificate section runs to the end of the line: everything from
    // it on is replaced.
    identityString_.erase(cert);
    identityString_ += section;
  } else if (identityString_.find(kFilter) != npos) {
    // The filter stays: it is the host's, and naming a certificate does not
    // make it void.
    identityString_ = std::string(kFilterSection) + filter_ + kSeparator + section;
  } else {
    identityString_ = alone;
  }
}

void CIdentityStringParser::RemoveCertSection() {
  const size_t cert = identityString_.find(kCert);
  if (cert == npos) {
    // A bare label goes; a line with only a filter stays as it is.
    if (!HasKeyword(identityString_)) identityString_.clear();
    return;
  }
  // The section runs to the end of the line: cut it off with its separator.
  identityString_.erase(cert > 0 ? cert - 1 : 0);
}

const char* CIdentityStringParser::GetCertLabelText() { return GetCertLabel(); }

const char* CIdentityStringParser::GetIdentityString() { return identityString_.c_str(); }

const char* CIdentityStringParser::GetCertLabel() {
  const size_t cert = identityString_.find(kCert);
  if (cert == npos) {
    if (HasKeyword(identityString_)) return nullptr;
    certLabel_ = identityString_;
    return certLabel_.c_str();
  }
  if (IsAutomatic(identityString_, cert)) return nullptr;
  const size_t begin = cert + kCertSection.size();
  certLabel_ = begin < identityString_.size() ? identityString_.substr(begin) : std::string();
  return certLabel_.c_str();
}

uint32_t CIdentityStringParser::SetFilter(const char* filter, uint32_t* errorPosition) {
  if (filter == nullptr) {
    const size_t at = identityString_.find(kFilter);
    if (at != npos) {
      const size_t next = NextKeyword(identityString_, at + kFilter.size());
      identityString_.erase(at, next == npos ? npos : next - at);
    }
    filter_.clear();
    return 0;
  }
  if (ValidateFilter(filter, errorPosition) == 0) return PKI_FILTER_REFUSED;
  filter_ = filter;
  const std::string section = std::string(kFilterSection) + filter;
  if (identityString_.empty()) {
    identityString_ = section;
    return 0;
  }
  const size_t at = identityString_.find(kFilterSection);
  if (at != npos) {
    const size_t next = NextKeyword(identityString_, at + kFilterSection.size());
    identityString_.erase(at, next == npos ? npos : next - at);
    // A separator only where a section follows: a trailing one would read
    // as part of the filter.
    if (at < identityString_.size()) identityString_.insert(at, 1, kSeparator);
    identityString_.insert(at, section);
    return 0;
  }
  // A bare label becomes a certificate section behind the filter. The filter
  // goes right in front of the certificate section: text before that would
  // otherwise read as part of the filter.
  if (!HasKeyword(identityString_)) identityString_.insert(0, kCertSection);
  const size_t cert = identityString_.find(kCert);
  identityString_.insert(cert == npos ? 0 : cert, section + kSeparator);
  return 0;
}

const char* CIdentityStringParser::GetFilter() { return filter_.empty() ? nullptr : filter_.c_str(); }

uint32_t CIdentityStringParser::ValidateFilter(const char* filter, uint32_t* errorPosition) {
  if (filter == nullptr) return 1;
  // A keyword inside the filter would end it early when the line is read
  // again, and its remainder would turn into a certificate label.
  const size_t keyword = NextKeyword(filter, 0);
  if (keyword == npos) return 1;
  if (errorPosition != nullptr) *errorPosition = static_cast<uint32_t>(keyword);
  return 0;
}

uint32_t CIdentityStringParser::SelectCertificate(const char* label) {
  selectedLabel_ = label != nullptr ? label : "";
  displayName_ = selectedLabel_;
  keyType_ = PKI_KEY_OTHER;
  storeType_ = PKI_NO_STORE_TYPE;
  if (label == nullptr) return 0;

  // A private instance does the lookup. It joins the store manager that the
  // host's sessions use; when the host has none, it sets up the user's own
  // for this lookup only, and deleting the instance releases it again.
  std::unique_ptr<CPKI> instance(new (std::nothrow) CPKI(nullptr));
  if (instance == nullptr) return 0;
  if (GetStoreManager() == nullptr && instance->InitializeUserStoreManager() == nullptr) return 0;
  IUserCertificate* found = nullptr;
  const uint32_t status = instance->FindUserCertificate(label, &found);
  const std::unique_ptr<IUserCertificate> cert(found);
  if (status != PKI_STATUS_OK || cert == nullptr) return 0;
  displayName_ = cert->GetSubjectSimpleName();
  keyType_ = cert->GetKeyType();
  storeType_ = cert->GetStoreType();
  return 1;
}

const char* CIdentityStringParser::GetCertDisplayName() { return displayName_.c_str(); }
uint32_t CIdentityStringParser::GetCertKeyType() { return keyType_; }
uint32_t CIdentityStringParser::GetCertStoreType() { return storeType_; }
const char* CIdentityStringParser::GetSelectedLabel() { return selectedLabel_.c_str(); }

}  // namespace pki
