// ClientLease: the life of a query's HTTP or LDAP client during one
// transfer. The query creates the client under its lock; the lease destroys
// it under the same lock on every way out of the transfer, so that an abort
// from another thread (which also takes the lock) never meets a client that
// is being destroyed.
#ifndef PKI_RETRIEVAL_CLIENT_LEASE_H
#define PKI_RETRIEVAL_CLIENT_LEASE_H

#include <memory>
#include <mutex>

namespace pki {

template <class Client>
class ClientLease {
 public:
  ClientLease(std::mutex& lock, std::unique_ptr<Client>& slot) : lock_(lock), slot_(slot) {}
  ~ClientLease() {
    std::lock_guard<std::mutex> guard(lock_);
    slot_.reset();
  }
  ClientLease(const ClientLease&) = delete;
  ClientLease& operator=(const ClientLease&) = delete;

 private:
  std::mutex& lock_;
  std::unique_ptr<Client>& slot_;
};

}  // namespace pki

#endif
