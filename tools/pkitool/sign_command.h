// pkitool sign: signs a file with the private key of an identity chosen by
// its identity label.
#ifndef PKITOOL_SIGN_COMMAND_H
#define PKITOOL_SIGN_COMMAND_H

namespace pkitool {

// argv holds the arguments after "sign". Exit status: 0 signed, 1 signing
// failed, 2 usage or input error.
int SignCommand(int argc, char** argv);

}  // namespace pkitool

#endif
