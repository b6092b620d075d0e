/*
 * Opens a TLS client connection to a host and port and reads the server's certificate chain
 * without judging it. ParseServerAddress splits the text into host and port; a TlsConnection fixes
 * one deadline when it is built, and Open, Send and Receive wait on the socket only through
 * WaitFor with that deadline, so the timeout bounds all of a connection's waits together. Open
 * must succeed before Send, Receive or Close are used. FetchServerCertificates runs Open with
 * verification off and copies each sent certificate out as DER.
 */
#include "tls_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace pkitool {

namespace {


struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct AddrInfoFree {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// The buffer fits an in6_addr, which also holds an IPv4 address.
bool IsIpAddress(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::string Numeric(const sockaddr* address, socklen_t length) {
  char host[NI_MAXHOST] = {}, port[NI_MAXSERV] = {};
  if (getnameinfo(address, length, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return address->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

// A passed deadline gives 0, which makes poll check once without waiting.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  // A signal restarts the wait with the time then left; a positive count also covers error and
  // hang-up events, which the caller finds out from its next socket or TLS call.
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = poll(&entry, 1, MillisecondsLeft(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// A non-blocking socket connected to `address`; -1 with the reason in `error`.
int ConnectOne(const addrinfo& address, Clock::time_point deadline, std::string& error) {
  // A connect still in progress is waited on for writability, and SO_ERROR then gives its real
  // outcome; the socket is closed on every failure path.
  const int fd = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  if (connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      error = std::strerror(errno);
      close(fd);
      return -1;
    }
    if (!WaitFor(fd, POLLOUT, deadline)) {
      error = "timed out";
      close(fd);
      return -1;
    }
    int failure = 0;
    socklen_t length = sizeof failure;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0) {
      error = std::strerror(failure != 0 ? failure : errno);
      close(fd);
      return -1;
    }
  }
  return fd;
}

// Only the earliest queued error is described; the rest of the queue is cleared so it cannot be
// mistaken for a later failure's reason.
std::string OpenSslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

// Examples: "[::1]:8443" gives host ::1, port 8443; "[::1]" and "example.org" get port 443;
// "example.org:8443" splits at the colon; "::1" has more than one colon and is taken whole as the
// host with port 443. Port 0 and ports above 65535 are refused.
bool ParseServerAddress(const std::string& text, ServerAddress& address, std::string& error) {
  // Cleared first so a failed parse leaves no fields from an earlier one.
  address = ServerAddress{};
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) {
      error = "'" + text + "': the IPv6 address has no closing ']'";
      return false;
    }
    address.host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') {
        error = "'" + text + "': expected ':PORT' after ']'";
        return false;
      }
      port = text.substr(close + 2);
    } else {
      port = "443";
    }
  } else {
    const size_t colon = text.find(':');
    if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
      address.host = text.substr(0, colon);
      port = text.substr(colon + 1);
    } else {
      address.host = text;  // no port, or a bare IPv6 address
      port = "443";
    }
  }
  if (address.host.empty()) {
    error = "'" + text + "': no host name";
    return false;
  }
  uint32_t number = 0;
  if (!support::ParseNumber(port, number) || number == 0 || number > 65535) {
    error = "'" + text + "': the port must be a number from 1 to 65535";
    return false;
  }
  address.port = std::to_string(number);
  return true;
}

// The deadline starts at construction, so time spent before Open counts against it.
TlsConnection::TlsConnection(const ServerAddress& address, int timeoutSeconds)
    : address_(address),
      timeoutSeconds_(timeoutSeconds),
      deadline_(Clock::now() + std::chrono::seconds(timeoutSeconds)),
      where_(address.host + " port " + address.port) {}

// SSL_free does not close the descriptor given to SSL_set_fd, so it is closed here separately.
TlsConnection::~TlsConnection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) close(fd_);
}

bool TlsConnection::Open(SSL_CTX* context, std::string& error) {
  // Set first so every early return reports a network failure; only a handshake refused over the
  // certificate or its status response, or a finished one, clears it.
  networkFailure_ = true;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int status = getaddrinfo(address_.host.c_str(), address_.port.c_str(), &hints, &found); status != 0) {
    error = "cannot resolve " + address_.host + ": " + gai_strerror(status);
    return false;
  }
  std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);

  std::string reason;
  // Addresses are tried in resolver order until one connects, all against the same deadline;
  // `reason` keeps the last failure.
  for (const addrinfo* at = addresses.get(); at != nullptr && fd_ < 0; at = at->ai_next) {
    fd_ = ConnectOne(*at, deadline_, reason);
    if (fd_ >= 0) peer_ = Numeric(at->ai_addr, at->ai_addrlen);
  }
  if (fd_ < 0) {
    error = "cannot connect to " + where_ + ": " + reason;
    return false;
  }

  ssl_ = SSL_new(context);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
    error = "cannot set up TLS: " + OpenSslReason();
    return false;
  }
  // Server name indication carries names only, never addresses.
  if (!IsIpAddress(address_.host) && SSL_set_tlsext_host_name(ssl_, address_.host.c_str()) != 1) {
    error = "cannot set the server name '" + address_.host + "': " + OpenSslReason();
    return false;
  }
  // The prepare_ hook, when set, runs after the server name and before the handshake; its false
  // ends Open with whatever it left in `error`.
  if (prepare_ && !prepare_(ssl_, error)) return false;
  // Stale entries in the error queue would otherwise be read as the handshake's reason.
  ERR_clear_error();
  for (;;) {
    const int result = SSL_connect(ssl_);
    if (result == 1) break;
    const int failure = SSL_get_error(ssl_, result);
    if (failure == SSL_ERROR_WANT_READ || failure == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(fd_, failure == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_)) {
        error = "the TLS handshake with " + where_ + " timed out after " + std::to_string(timeoutSeconds_) + " s";
        return false;
      }
      continue;
    }
    // errno is saved before the OpenSSL calls below can change it.
    const int lastErrno = errno;
    // OpenSSL 3 reports an end of stream in the middle of the handshake as
    // an error of its own.
    const unsigned long first = ERR_peek_error();
    const bool endOfStream =
        ERR_GET_LIB(first) == ERR_LIB_SSL && ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    // A handshake this side ended because it refused the server.
    networkFailure_ = !(ERR_GET_LIB(first) == ERR_LIB_SSL &&
                        (ERR_GET_REASON(first) == SSL_R_CERTIFICATE_VERIFY_FAILED ||
                         ERR_GET_REASON(first) == SSL_R_INVALID_STATUS_RESPONSE));
    // The message prefers an end of stream, then a reset or broken pipe, then OpenSSL's text, and
    // without any text falls back to errno or to a closed connection.
    std::string detail = OpenSslReason();
    if (endOfStream) {
      detail = "the server closed the connection";
    } else if (failure == SSL_ERROR_SYSCALL && (lastErrno == EPIPE || lastErrno == ECONNRESET)) {
      detail = std::string("the server closed the connection (") + std::strerror(lastErrno) + ")" +
               (detail.empty() ? "" : ": " + detail);
    } else if (detail.empty()) {
      detail = failure == SSL_ERROR_SYSCALL && lastErrno != 0 ? std::strerror(lastErrno)
                                                              : "the server closed the connection";
    }
    error = "the TLS handshake with " + where_ + " failed: " + detail;
    return false;
  }
  networkFailure_ = false;
  return true;
}

bool TlsConnection::Send(const std::string& data, std::string& error) {
  size_t sent = 0;
  while (sent < data.size()) {
    // Writes go in pieces of at most 1 MiB so the length fits an int; after WANT_READ or
    // WANT_WRITE the same piece is offered again once the socket is ready.
    const int result = SSL_write(ssl_, data.data() + sent, static_cast<int>(std::min<size_t>(data.size() - sent, 1 << 20)));
    if (result > 0) {
      sent += static_cast<size_t>(result);
      continue;
    }
    const int failure = SSL_get_error(ssl_, result);
    if ((failure == SSL_ERROR_WANT_READ || failure == SSL_ERROR_WANT_WRITE) &&
        WaitFor(fd_, failure == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_)) {
      continue;
    }
    error = "sending to " + where_ + " failed: " + (failure == SSL_ERROR_WANT_READ || failure == SSL_ERROR_WANT_WRITE
                                                         ? "timed out"
                                                         : OpenSslReason());
    return false;
  }
  return true;
}

// Hands each piece read to `sink` until the server ends the stream, so the sink may see the data
// split anywhere. A clean close_notify, a SYSCALL error or an unexpected end of stream all count
// as the end and return true.
bool TlsConnection::Receive(const std::function<void(const char*, size_t)>& sink, std::string& error) {
  char buffer[16384];
  for (;;) {
    const int result = SSL_read(ssl_, buffer, sizeof buffer);
    if (result > 0) {
      sink(buffer, static_cast<size_t>(result));
      continue;
    }
    const int failure = SSL_get_error(ssl_, result);
    if (failure == SSL_ERROR_ZERO_RETURN) return true;
    if (failure == SSL_ERROR_WANT_READ || failure == SSL_ERROR_WANT_WRITE) {
      if (WaitFor(fd_, failure == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline_)) continue;
      // The limit is the connection's whole deadline, not a pause between reads.
      error = "no more from " + where_ + " within " + std::to_string(timeoutSeconds_) + " s";
      return false;
    }
    // A server that closes without close_notify (many HTTP servers do) has
    // still said all it had to say.
    const unsigned long first = ERR_peek_error();
    if (failure == SSL_ERROR_SYSCALL ||
        (ERR_GET_LIB(first) == ERR_LIB_SSL && ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
      ERR_clear_error();
      return true;
    }
    error = "reading from " + where_ + " failed: " + OpenSslReason();
    return false;
  }
}

void TlsConnection::Close() {
  // Sends close_notify without waiting for the server's reply; the socket itself is closed by the
  // destructor.
  if (ssl_ != nullptr) SSL_shutdown(ssl_);
}

bool FetchServerCertificates(const ServerAddress& address, int timeoutSeconds, ServerCertificates& out,
                             std::string& error) {
  // The context is freed on every return; the connection, declared later, is destroyed before it.
  std::unique_ptr<SSL_CTX, SslCtxFree> context(SSL_CTX_new(TLS_client_method()));
  if (context == nullptr) {
    error = "cannot set up TLS: " + OpenSslReason();
    return false;
  }
  // The chain is judged by the library afterwards, not by the handshake.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  TlsConnection connection(address, timeoutSeconds);
  if (!connection.Open(context.get(), error)) return false;
  SSL* ssl = connection.ssl();
  out.peer = connection.peer();
  out.protocol = SSL_get_version(ssl);
  const std::string where = address.host + " port " + address.port;
  // On the client side the peer's chain starts with the server's own
  // certificate, in the order the server sent them.
  STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl);
  // A server that sent nothing leaves `sent` null, which falls through to the "sent no
  // certificate" error.
  for (int i = 0; sent != nullptr && i < sk_X509_num(sent); ++i) {
    // i2d_X509 allocates the buffer when `der` is null, and it is freed once its bytes are copied.
    unsigned char* der = nullptr;
    const int length = i2d_X509(sk_X509_value(sent, i), &der);
    // Skipping one would shift the others into its place (a chain
    // certificate would become the server certificate): take all or none.
    if (length <= 0) {
      error = where + " sent certificate " + std::to_string(i + 1) + " that cannot be encoded again";
      out.certificates.clear();
      return false;
    }
    out.certificates.emplace_back(der, der + length);
    OPENSSL_free(der);
  }
  connection.Close();
  if (out.certificates.empty()) {
    error = where + " sent no certificate";
    return false;
  }
  return true;
}

}  // namespace pkitool
