/*
 * Reads the FIPS setting from a text file in registry-export style, line by line. Section headers
 * switch whether the values that follow count, and the first "FIPS" value inside a matching
 * section decides the answer.
 */
#include "pki/platform/policy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

namespace pki::platform {

namespace {
constexpr const char* kPolicyKey = "software\\policies\\ziduzavudi";

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// A section header may name the hive in front of the key.
bool IsPolicySection(std::string header) {
  header = Lower(Trim(header));
  for (const char* hive : {"hkey_current_user\\", "hkcu\\"}) {
    const std::string prefix = hive;
    if (header.rfind(prefix, 0) == 0) header = header.substr(prefix.size());
  }
  return header == kPolicyKey;
}
}  // namespace

std::string PolicyFilePath() {
  const char* overridden = std::getenv("NVX_POLICY_FILE");
  if (overridden != nullptr && *overridden != '\0') return overridden;
  return "/etc/nvx/policy.reg";
}

bool FipsPolicyInForce(const std::string& policyFile) {
  std::ifstream in(policyFile);
  if (!in) return false;
  bool inSection = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::string text = Trim(line);
    if (text.empty() || text[0] == ';') continue;
    if (text.front() == '[' && text.back() == ']') {
      inSection = IsPolicySection(text.substr(1, text.size() - 2));
      continue;
    }
    if (!inSection) continue;
    const auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    // The value name must keep its quotes; case is ignored.
    if (Lower(Trim(text.substr(0, eq))) != "\"fips\"") continue;
    const std::string value = Lower(Trim(text.substr(eq + 1)));
    const std::string dword = "dword:";
    // Any matched value ends the search, so a later duplicate of "FIPS" is never read.
    if (value.rfind(dword, 0) != 0) return false;  // a string or another type
    const std::string digits = value.substr(dword.size());
    if (digits.empty() || digits.size() > 8 ||
        digits.find_first_not_of("0123456789abcdef") != std::string::npos) {
      return false;
    }
    // At most eight hexadecimal digits fit 32 bits, so strtoul cannot overflow here; "dword:0"
    // also reads as zero and yields true.
    return std::strtoul(digits.c_str(), nullptr, 16) == 0;
  }
  return false;
}

}  // namespace pki::platform
