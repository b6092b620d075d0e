// The FIPS group policy, read from a policy file in the .reg style.
#ifndef PKI_PLATFORM_POLICY_H
#define PKI_PLATFORM_POLICY_H

#include <string>

namespace pki::platform {

// The policy file: $NVX_POLICY_FILE, else "/etc/nvx/policy.reg".
std::string PolicyFilePath();

// True exactly when the file has the section [Software\Policies\ZIDUzavudi]
// with the value "FIPS"=dword:00000000. A string value, another number, a
// missing value, section or file: false.
bool FipsPolicyInForce(const std::string& policyFile);

}  // namespace pki::platform

#endif
