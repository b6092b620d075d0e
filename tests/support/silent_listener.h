// A TCP port on 127.0.0.1 that accepts connections (the kernel completes
// them) but whose owner never reads or answers: the peer of time-out and
// cancellation tests.
#ifndef PKI_TESTS_SUPPORT_SILENT_LISTENER_H
#define PKI_TESTS_SUPPORT_SILENT_LISTENER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace pki::test {

class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd_ >= 0) close(fd_);
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  uint32_t port() const { return port_; }
  // The listening socket, for a test peer that answers in a way of its own.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint32_t port_ = 0;
};

}  // namespace pki::test

#endif
