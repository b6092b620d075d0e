// Fuzzes the certificate file readers: the input is written to an in-memory
// file and read as each file type of PKI_ReadCertFile (PKCS#12, PKCS#7,
// single certificate) and by file extension.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "pki/files/read_cert_file.h"
#include "pki/pki.h"

namespace {

void Password(char* buffer, uint32_t size) { std::strncpy(buffer, "fuzz", size - 1); }

// The memory file the readers open by name.
const std::string& InputPath() {
  static const std::string path = [] {
    const int fd = memfd_create("certfile", 0);
    return fd >= 0 ? "/proc/self/fd/" + std::to_string(fd) : std::string();
  }();
  return path;
}

bool WriteInput(const uint8_t* data, size_t size) {
  const int fd = std::stoi(InputPath().substr(std::strlen("/proc/self/fd/")));
  if (ftruncate(fd, 0) != 0) return false;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void Clear(PkiAsnBufferList*& keys, PkiAsnBufferList*& ids, PkiAsnBufferList*& certs) {
  PKI_AsnBufferList_Clear(keys);
  PKI_AsnBufferList_Clear(ids);
  PKI_AsnBufferList_Clear(certs);
  keys = ids = certs = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (InputPath().empty() || !WriteInput(data, size)) return 0;
  const char* path = InputPath().c_str();
  PkiAsnBufferList* keys = nullptr;
  PkiAsnBufferList* ids = nullptr;
  PkiAsnBufferList* certs = nullptr;
  for (uint32_t type = 1; type <= 3; ++type) {
    PKI_ReadCertFile(type, path, &Password, nullptr, &keys, &ids, &certs);
    Clear(keys, ids, certs);
  }
  // No extension: PKCS#12 with a password given as text and no callback.
  pki::files::ReadCertFileByExtension(path, "fuzz", &keys, &ids, &certs);
  Clear(keys, ids, certs);
  return 0;
}
