// pkitool trust: list, add and remove the trusted certificates of the own
// trust store of a settings folder.
#ifndef PKITOOL_TRUST_COMMAND_H
#define PKITOOL_TRUST_COMMAND_H

namespace pkitool {

// argv holds the arguments after "trust". Exit status: 0 done, 1 the
// operation failed (store error, no such certificate), 2 usage or input
// error.
int TrustCommand(int argc, char** argv);

}  // namespace pkitool

#endif
