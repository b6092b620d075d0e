// A host that returns from main while one of its threads still waits in a
// validation for a download that never ends, as a client does when the user
// closes it in the middle of a connection. Uses libpki's exports only.
//
// exit_host <mode> <settings folder> <leaf DER file> <go file>: opens a
// session, starts the validation on a detached thread, prints "verifying",
// and returns from main once the go file exists. A library log line with
// "HTTP: Operation canceled" (the download was stopped) is printed as
// "canceled". Modes:
//   shared    PKI_Verify on the process-wide instance
//   own       Verify on an instance of the host's own (PKI_newPKI), which
//             the host never deletes
//   no-stat   no validation; an exit handler of the host, which runs before
//             the library's, makes every later stat call of the process
//             fail loudly (as a host whose exit handlers tear down what its
//             stat wrappers need)
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pki/ipki.h"
#include "pki/pki.h"

namespace {
// Kept until the process ends: the validating thread outlives main.
const std::vector<unsigned char>* g_leaf = nullptr;

std::atomic<bool> g_statGone{false};

void StatGone() {
  static const char kText[] = "stat called after the host's exit handlers\n";
  (void)!write(2, kText, sizeof kText - 1);
  std::abort();
}

template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

// The process's stat functions, which stop working once the host's exit
// handler ran.
extern "C" int lstat(const char* __restrict path, struct stat* __restrict buf) noexcept {
  if (g_statGone.load()) StatGone();
  static const auto real = Next<int (*)(const char*, struct stat*)>("lstat");
  return real(path, buf);
}
extern "C" int stat(const char* __restrict path, struct stat* __restrict buf) noexcept {
  if (g_statGone.load()) StatGone();
  static const auto real = Next<int (*)(const char*, struct stat*)>("stat");
  return real(path, buf);
}
extern "C" int fstatat(int dir, const char* __restrict path, struct stat* __restrict buf, int flags) noexcept {
  if (g_statGone.load()) StatGone();
  static const auto real = Next<int (*)(int, const char*, struct stat*, int)>("fstatat");
  return real(dir, path, buf, flags);
}

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string mode = argv[1];
  std::ifstream file(argv[3], std::ios::binary);
  g_leaf = std::make_unique<std::vector<unsigned char>>(std::istreambuf_iterator<char>(file),
                                                        std::istreambuf_iterator<char>())
               .release();
  const std::vector<unsigned char>* leaf = g_leaf;
  if (leaf->empty()) return 3;
  PkiSessionParams params{};
  params.isTls = 1;
  params.settingsFolder = argv[2];
  const PkiLogCallback log = [](const char* line, uint64_t) {
    if (line != nullptr && std::strstr(line, "HTTP: Operation canceled") != nullptr) {
      std::printf("canceled\n");
      std::fflush(stdout);
    }
  };
  if (mode == "shared") {
    PKI_SetLogCallback(log, 0);
    if (PKI_CreateSession(&params) != 1) return 4;
    std::thread([leaf] { PKI_Verify(leaf->data(), static_cast<uint32_t>(leaf->size()), nullptr); }).detach();
  } else if (mode == "own") {
    IPKI* own = PKI_newPKI(nullptr);
    if (own == nullptr) return 4;
    own->SetLogCallback(log, 0);
    if (own->CreateSession(&params) != 1) return 4;
    std::thread([own, leaf] { own->Verify(leaf->data(), static_cast<uint32_t>(leaf->size()), nullptr); }).detach();
  } else if (mode == "no-stat") {
    if (PKI_CreateSession(&params) != 1) return 4;
    // Registered after the library's own exit handler, so it runs first.
    std::atexit([] { g_statGone.store(true); });
  } else {
    return 2;
  }
  std::printf("verifying\n");
  std::fflush(stdout);
  for (int i = 0; i < 3000 && access(argv[4], F_OK) != 0; ++i) usleep(20000);
  return 0;
}
