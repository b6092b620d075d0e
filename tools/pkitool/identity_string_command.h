// pkitool identity-string: reads and repairs the line in which a host keeps
// a session's client certificate.
#ifndef PKITOOL_IDENTITY_STRING_COMMAND_H
#define PKITOOL_IDENTITY_STRING_COMMAND_H

namespace pkitool {

int IdentityStringCommand(int argc, char** argv);

}  // namespace pkitool

#endif
