// The library's log lines as pkitool shows them: the line exactly as the
// library wrote it (hosts and scripts may match it), followed, where it
// carries a bare error number, by that number in words.
#ifndef PKITOOL_LOG_WORDS_H
#define PKITOOL_LOG_WORDS_H

#include <cstdint>
#include <string>
#include <string_view>

namespace pkitool {

// `line` with "  [NUMBER: words]" appended for the error numbers it names:
// PKCS#11 return values of token lines, the transfer numbers of HTTP lines,
// LDAP result codes and system error numbers. Other lines come back as
// they are.
std::string WithErrorWords(std::string_view line);

// A PKCS#11 return value in words ("CKR_FUNCTION_NOT_SUPPORTED: the module
// does not offer this function"); empty for a value not known here.
std::string Pkcs11ErrorWords(unsigned long value);

}  // namespace pkitool

#endif
