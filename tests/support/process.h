// Runs a program and collects its exit code and output.
#ifndef PKI_TESTS_SUPPORT_PROCESS_H
#define PKI_TESTS_SUPPORT_PROCESS_H

#include <map>
#include <string>
#include <vector>

namespace pki::test {

struct ProcessResult {
  int exitCode = -1;   // -1 when the program could not be run or was killed
  std::string output;  // standard output
  std::string errors;  // standard error
};

// Runs argv[0] with the arguments; `env` entries are set in the child's
// environment (an empty value unsets the variable). `input` goes to stdin.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         const std::string& input = {});

// Folder of the build's binaries (libpki.so, pkitool, nvx_openssl.cnf).
std::string BinaryDir();

// A fresh temporary folder, removed with its contents when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole-file helpers for tests.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// The names in a folder (not recursive), sorted.
std::vector<std::string> FolderNames(const std::string& folder);

}  // namespace pki::test

#endif
