// pkitool identities: list, import and remove the identities of the own
// identity store of a settings folder.
#ifndef PKITOOL_IDENTITIES_COMMAND_H
#define PKITOOL_IDENTITIES_COMMAND_H

namespace pkitool {

// argv holds the arguments after "identities". Exit status: 0 done, 1 the
// operation failed (store error, wrong password, no such identity), 2 usage
// or input error.
int IdentitiesCommand(int argc, char** argv);

}  // namespace pkitool

#endif
