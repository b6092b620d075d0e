/*
 * Turns the facts of a verify run into a one-line text summary, a JSON object, and a note that
 * explains the library's skipped-validation log line. The first two read only CheckFacts; the note
 * also scans the log. Revocation names the revocation checks done, and both the text and the JSON
 * use it.
 */
#include "check_summary.h"

#include <string_view>

#include "tool_support.h"

namespace pkitool {

namespace {

std::string Revocation(const CheckFacts& facts) {
  if (facts.crl && facts.ocsp) return "CRL and OCSP";
  if (facts.crl) return "CRL";
  if (facts.ocsp) return "OCSP";
  return "not checked";
}

}  // namespace

std::string CheckSummaryText(const CheckFacts& facts) {
  // A path that did not validate may have failed on anything the engine
  // checks (revocation included): the verdict names it.
  std::string text = "Checked: ";
  text += facts.pathValid ? "signatures and validity dates ok up to the trust anchor"
                          : "path not valid (see the verdict)";
  text += facts.host ? "; host " + *facts.host + (facts.hostMatches ? " matches" : " does not match")
                     : std::string("; host: not checked");
  text += facts.purpose ? "; purpose " + *facts.purpose + (facts.purposeAllowed ? " allowed" : " not allowed")
                        : std::string("; purpose: not checked");
  const std::string revocation = Revocation(facts);
  // "by " only when something was checked: "revocation: by CRL and OCSP", but "revocation: not
  // checked".
  text += "; revocation: " + (revocation == "not checked" ? revocation : "by " + revocation);
  return text;
}

std::string CheckSummaryJson(const CheckFacts& facts) {
  using support::JsonString;
  // A missing host or purpose gives "not checked" whatever the match flag holds.
  const char* host = !facts.host ? "not checked" : facts.hostMatches ? "match" : "no match";
  const char* purpose = !facts.purpose ? "not checked" : facts.purposeAllowed ? "allowed" : "not allowed";
  return std::string("{\"path\":") + (facts.pathValid ? "\"ok\"" : "\"not valid\"") +
         ",\"host\":" + JsonString(host) + ",\"purpose\":" + JsonString(purpose) +
         ",\"revocation\":" + JsonString(Revocation(facts)) + "}";
}

std::string SkippedRevocationNote(const CheckFacts& facts, const std::vector<std::string>& log) {
  // The note is given only for a valid path with no CRL or OCSP check; one log line containing the
  // library's phrase is enough, and the note ends in a newline.
  if (!facts.pathValid || facts.crl || facts.ocsp) return {};
  constexpr std::string_view kSkipped = "Skipping certificate path validation (based on configuration settings)";
  for (const std::string& line : log) {
    if (line.find(kSkipped) == std::string::npos) continue;
    return "pkitool verify: the library's \"Skipping certificate path validation\" line and its \"(unverified)\" "
           "marks mean that revocation was not checked (no --crl or --ocsp); every signature and validity date "
           "on the path was checked\n";
  }
  return {};
}

}  // namespace pkitool
