// A host that returns from main while one of its threads still waits in
// PKI_Verify for a download that never ends, as a client does when the user
// closes it in the middle of a connection. Uses libpki's exports only.
//
// exit_host <settings folder> <leaf DER file> <go file>: opens a session,
// starts the validation on a detached thread, prints "verifying", and
// returns from main once the go file exists.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "pki/pki.h"

namespace {
// Kept until the process ends: the validating thread outlives main.
const std::vector<unsigned char>* g_leaf = nullptr;
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::ifstream file(argv[2], std::ios::binary);
  g_leaf = std::make_unique<std::vector<unsigned char>>(std::istreambuf_iterator<char>(file),
                                                        std::istreambuf_iterator<char>())
               .release();
  const std::vector<unsigned char>* leaf = g_leaf;
  if (leaf->empty()) return 3;
  PkiSessionParams params{};
  params.isTls = 1;
  params.settingsFolder = argv[1];
  if (PKI_CreateSession(&params) != 1) return 4;
  std::thread([leaf] { PKI_Verify(leaf->data(), static_cast<uint32_t>(leaf->size()), nullptr); }).detach();
  std::printf("verifying\n");
  std::fflush(stdout);
  for (int i = 0; i < 3000 && access(argv[3], F_OK) != 0; ++i) usleep(20000);
  return 0;
}
