// pkitool verify's own summary of what one run checked: signatures and
// validity dates along the path, the host name, the purpose and revocation
// (and by which means), each with its outcome or "not checked". The
// library's log stays as it is; this says in plain words what it covered.
#ifndef PKITOOL_CHECK_SUMMARY_H
#define PKITOOL_CHECK_SUMMARY_H

#include <optional>
#include <string>
#include <vector>

namespace pkitool {

struct CheckFacts {
  bool pathValid = false;            // the library validated the path
  std::optional<std::string> host;   // --host (or --connect) name
  bool hostMatches = false;
  std::optional<std::string> purpose;  // "server" or "client"
  bool purposeAllowed = false;
  bool crl = false;   // --crl
  bool ocsp = false;  // --ocsp
};

// "Checked: signatures and validity dates ok up to the trust anchor; host
// www.example.test matches; purpose: not checked; revocation: not checked"
// (one line, no newline).
std::string CheckSummaryText(const CheckFacts& facts);

// The same as a JSON object: {"path":"ok"|"not valid","host":"match"|
// "no match"|"not checked","purpose":"allowed"|"not allowed"|"not checked",
// "revocation":"CRL"|"OCSP"|"CRL and OCSP"|"not checked"}; "ok": every
// signature and validity date up to the trust anchor held.
std::string CheckSummaryJson(const CheckFacts& facts);

// A note for a reader of the library's log, or empty: on a valid path
// without revocation checking the library logs "Skipping certificate path
// validation" and marks certificates "(unverified)", which reads as if
// nothing had been checked.
std::string SkippedRevocationNote(const CheckFacts& facts, const std::vector<std::string>& log);

}  // namespace pkitool

#endif
