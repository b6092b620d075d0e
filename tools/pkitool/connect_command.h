// pkitool connect: a TLS client whose server is judged by the library
// inside the handshake (pki/tls.h), for administrators who would otherwise
// reach for `openssl s_client`.
#ifndef PKITOOL_CONNECT_COMMAND_H
#define PKITOOL_CONNECT_COMMAND_H

namespace pkitool {

// Exit status: 0 the connection worked, 1 the server was refused (nothing
// was sent to it), 2 a usage, input or network error.
int ConnectCommand(int argc, char** argv);

}  // namespace pkitool

#endif
