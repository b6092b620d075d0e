// Process start-up: the CPU time (user + system) of one whole run of
//   pkitool verify examples/leaf.pem --trust examples/root.pem
//           --chain examples/intermediate.pem --host www.example.test
//           --settings <a new empty folder>
// (the command scripts/demo.sh runs) beside its floor, `openssl verify` of
// the same three files for the same host name; and of `pkitool crypto`
// beside `openssl version`. Each run is a child process whose own CPU time
// wait4() reports; the two commands of a pair alternate so that a busy
// machine slows both alike, and the medians are compared.
//
// Run: ./startup_bench [--runs=N] [--pkitool=PATH] (other arguments are
// ignored, so that scripts/bench.sh can pass every benchmark the same ones).
// pkitool is taken from the build's bin/ folder unless PATH is given,
// openssl from PATH.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/pki_builder.h"

extern char** environ;

namespace {

// The CPU time in milliseconds of one run of `args` (output discarded), or a
// negative value when it could not be started or did not exit with status 0.
double ChildCpuMs(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  struct rusage usage {};
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Pair {
  std::string name;
  // The measured command; `fresh` is replaced by a new empty folder per run.
  std::vector<std::string> measured;
  std::vector<std::string> floor;
};

// Runs both commands of `pair` `runs` times, alternating, prints their
// medians and answers the ratio (negative when a command failed).
double Compare(const Pair& pair, int runs, pki_test::TempDir& scratch) {
  std::vector<double> measured, floor;
  for (int i = 0; i < runs; ++i) {
    std::vector<std::string> args = pair.measured;
    for (std::string& arg : args) {
      if (arg != "fresh") continue;
      arg = scratch.File("settings." + std::to_string(i));
      if (mkdir(arg.c_str(), 0700) != 0) return -1;
    }
    const double floorMs = ChildCpuMs(pair.floor);
    const double measuredMs = ChildCpuMs(args);
    if (floorMs < 0 || measuredMs < 0) {
      std::fprintf(stderr, "%s: %s failed\n", pair.name.c_str(), (floorMs < 0 ? pair.floor : args)[0].c_str());
      return -1;
    }
    floor.push_back(floorMs);
    measured.push_back(measuredMs);
  }
  const double m = Median(measured), f = Median(floor);
  std::printf("%-44s median CPU %7.2f ms   floor %7.2f ms   (%d runs each)\n", pair.name.c_str(), m, f, runs);
  return f > 0 ? m / f : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 40;
  std::string tool = std::string(PKI_TEST_BIN_DIR) + "/pkitool";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) runs = std::max(1, std::atoi(argv[i] + 7));
    if (std::strncmp(argv[i], "--pkitool=", 10) == 0) tool = argv[i] + 10;
  }
  const std::string examples = std::string(PKI_SOURCE_DIR) + "/examples/";
  const std::string leaf = examples + "leaf.pem", root = examples + "root.pem", chain = examples + "intermediate.pem";
  const Pair verify{"pkitool verify vs openssl verify",
                    {tool, "verify", leaf, "--trust", root, "--chain", chain, "--host", "www.example.test",
                     "--settings", "fresh"},
                    {"openssl", "verify", "-CAfile", root, "-untrusted", chain, "-verify_hostname",
                     "www.example.test", leaf}};
  const Pair crypto{"pkitool crypto vs openssl version", {tool, "crypto"}, {"openssl", "version"}};
  pki_test::TempDir scratch;
  const double verifyRatio = Compare(verify, runs, scratch);
  const double cryptoRatio = Compare(crypto, runs, scratch);
  if (verifyRatio < 0 || cryptoRatio < 0) return 1;
  std::printf("ratio: pkitool verify start-up vs openssl verify = %.2fx (target <= 1.00x)\n", verifyRatio);
  std::printf("ratio: pkitool crypto start-up vs openssl version = %.2fx (target <= 1.00x)\n", cryptoRatio);
  return 0;
}
