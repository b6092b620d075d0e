// pkitool config: show, read and change the settings in pki_config.
#ifndef PKITOOL_CONFIG_COMMAND_H
#define PKITOOL_CONFIG_COMMAND_H

// argv holds the arguments after "config". Exit status: 0 done, 1 the
// operation failed, 2 usage or input error.
int ConfigCommand(int argc, char** argv);

#endif
