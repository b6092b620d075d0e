// pkitool tokens: the PKCS#11 modules (registered with p11-kit or named in
// the configuration) with their slots and tokens.
#ifndef PKITOOL_TOKENS_COMMAND_H
#define PKITOOL_TOKENS_COMMAND_H

namespace pkitool {

// argv holds the arguments after "tokens". Exit status: 0 listed, 1 no
// module could be loaded, 2 usage error.
int TokensCommand(int argc, char** argv);

}  // namespace pkitool

#endif
