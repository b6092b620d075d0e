// A TLS handshake with a server, only to collect the certificates it sends.
// Nothing is judged here: the handshake accepts any chain, and the caller
// hands what the server sent to the library for validation.
#ifndef PKITOOL_TLS_CONNECT_H
#define PKITOOL_TLS_CONNECT_H

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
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

using Clock = std::chrono::steady_clock;

// One TLS client connection. Connecting, the handshake and every later
// read and write share one deadline, `timeoutSeconds` from construction.
class TlsConnection {
 public:
  TlsConnection(const ServerAddress& address, int timeoutSeconds);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Called on the new SSL before the handshake (after the server name was
  // set); false, with a reason in `error`, stops the connection.
  void SetPrepare(std::function<bool(SSL*, std::string&)> prepare) { prepare_ = std::move(prepare); }
  // Connects (each address the name resolves to in turn), sends the host
  // name as SNI unless it is an IP address, and completes the handshake
  // over `context`. False, with the reason in `error`, when no handshake
  // completes; NetworkFailure then tells a network or protocol failure
  // from this side's refusal of the server.
  bool Open(SSL_CTX* context, std::string& error);
  bool NetworkFailure() const { return networkFailure_; }
  SSL* ssl() const { return ssl_; }
  const std::string& peer() const { return peer_; }  // "127.0.0.1:8443"
  // Sends all of `data`.
  bool Send(const std::string& data, std::string& error);
  // Hands everything the server sends to `sink` until it closes the
  // connection; false on an error or when the deadline passes first.
  bool Receive(const std::function<void(const char*, size_t)>& sink, std::string& error);
  // Sends close_notify.
  void Close();

 private:
  ServerAddress address_;
  int timeoutSeconds_;
  Clock::time_point deadline_;
  std::string where_;  // "HOST port PORT"
  std::function<bool(SSL*, std::string&)> prepare_;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string peer_;
  bool networkFailure_ = true;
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
