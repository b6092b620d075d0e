// Whether a file that the process takes settings, trust anchors or keys
// from may be trusted: nobody but its user (or root) can have written it.
// The rule is the one OpenSSH applies to its own files.
#ifndef PKI_PLATFORM_FILE_TRUST_H
#define PKI_PLATFORM_FILE_TRUST_H

#include <sys/stat.h>

#include <string>

namespace pki::platform {

// Why the folder holding `path` must not hold trusted files; empty when it
// may. Refused: a folder that group or others can write without the sticky
// bit, and (for a process that is not root) a folder owned by someone other
// than the effective user or root. Root may work in any user's folder. A
// folder that cannot be examined is refused with the reason.
std::string UntrustedFolderReason(const std::string& path);

// Why the file `path`, whose fstat is `file`, must not be trusted; empty
// when it may. Refused: a file that group or others can write; a file owned
// by someone other than the effective user or root (a root process also
// takes a file owned by the owner of its folder: the user whose settings
// root is editing); and a file in a folder UntrustedFolderReason refuses.
std::string UntrustedFileReason(const std::string& path, const struct stat& file);

}  // namespace pki::platform

#endif
