// pkitool verify: validates a certificate the way a host application does,
// printing the library's narrated log and a verdict.
#ifndef PKITOOL_VERIFY_COMMAND_H
#define PKITOOL_VERIFY_COMMAND_H

namespace pkitool {

// argv holds the arguments after "verify". Exit status: 0 valid, 1 not
// valid, 2 usage or input error.
int VerifyCommand(int argc, char** argv);

}  // namespace pkitool

#endif
