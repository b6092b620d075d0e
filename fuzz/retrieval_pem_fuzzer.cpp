// libFuzzer target: PEM-to-DER conversion of downloaded bodies.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pki/retrieval/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs over 1 MiB are skipped, so size + 1 and the uint32_t casts below stay in range.
  if (size > 1 << 20) return 0;
  std::vector<unsigned char> out(size + 1);
  // The buffer holds one byte more than the input; its capacity goes in through length.
  uint32_t length = static_cast<uint32_t>(out.size());
  const uint32_t code = pki::HttpClient::PEMtoDERBytes(reinterpret_cast<const char*>(data),
                                                       static_cast<uint32_t>(size), out.data(), &length);
  // A result of 0 must report a length within the buffer.
  if (code == 0 && length > out.size()) __builtin_trap();
  return 0;
}
