// The record of one validation as the engine decided it: the path it
// validated with each certificate's origin, status and revocation, the trust
// anchor and its store, and the error with its depth. The engine keeps the
// record of its last validation; hosts read it through PKI_GetLastOutcome.
#ifndef PKI_VALIDATION_OUTCOME_H
#define PKI_VALIDATION_OUTCOME_H

#include <cstdint>
#include <string>
#include <vector>

#include "pki/pki.h"

namespace pki {

struct OutcomeCert {
  std::string der;
  uint32_t source = PKI_SOURCE_UNKNOWN;
  uint32_t status = PKI_CERT_UNVERIFIED;
  uint32_t revocationSource = PKI_REVOCATION_NONE;
  uint32_t revocationState = PKI_REVOCATION_NOT_CHECKED;
  int32_t revocationReason = -1;
  int64_t revocationTime = 0;
};

struct ValidationRecord {
  uint32_t status = 0;  // 0: no validation recorded
  std::vector<OutcomeCert> certs;
  int32_t anchor = -1;
  uint32_t anchorStore = PKI_SOURCE_UNKNOWN;
  int32_t error = 0;
  int32_t errorDepth = -1;
  std::string errorText;
  std::string reason;
};

// The name of a CRLReason code ("keyCompromise", ...); "unspecified" for -1
// and codes without a name.
const char* RevocationReasonText(int reason);

// "YYYY-MM-DD hh:mm:ss UTC" for seconds since 1970.
std::string UtcText(int64_t seconds);

// A copy of `record` in one block that PKI_FreeOutcome releases; null when
// memory runs out.
PkiOutcome* ExportOutcome(const ValidationRecord& record);
void FreeExportedOutcome(PkiOutcome* outcome);

}  // namespace pki

#endif
