// A TLS handshake with a server, only to collect the certificates it sends.
// Nothing is judged here: the handshake accepts any chain, and the caller
// hands what the server sent to the library for validation.
#ifndef PKITOOL_TLS_CONNECT_H
#define PKITOOL_TLS_CONNECT_H

#include <string>
#include <vector>

#include "tool_support.h"

namespace pkitool {

struct ServerAddress {
  std::string host;  // name or address, without brackets
  std::string port;  // "443" when none was given
};

// Splits "HOST", "HOST:PORT", "[v6]" or "[v6]:PORT". A bare address with
// several colons is an IPv6 address without a port. False, with the reason
// in `error`, on an empty host or a port that is no number from 1 to 65535.
bool ParseServerAddress(const std::string& text, ServerAddress& address, std::string& error);

struct ServerCertificates {
  std::string protocol;  // "TLSv1.3", ...
  std::string peer;      // the address connected to, "127.0.0.1:8443"
  std::vector<support::Der> certificates;  // as sent: the server's own first
};

// Connects to the server (each address the name resolves to in turn),
// sends the host name as SNI unless it is an IP address, and completes the
// handshake. Connecting and each read or write of the handshake give up
// after `timeoutSeconds`. False, with the reason in `error`, when no
// handshake completes or the server sends no certificate.
bool FetchServerCertificates(const ServerAddress& address, int timeoutSeconds, ServerCertificates& out,
                             std::string& error);

}  // namespace pkitool

#endif
