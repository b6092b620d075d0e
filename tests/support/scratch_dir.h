// A fresh temporary folder for one test, removed with everything in it.
#ifndef PKI_TESTS_SUPPORT_SCRATCH_DIR_H
#define PKI_TESTS_SUPPORT_SCRATCH_DIR_H

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace pki::test {

// A TempDir that also writes and reads its files.
class ScratchDir : public TempDir {
 public:
  void Write(const std::string& name, const std::vector<unsigned char>& bytes) const;
  void Write(const std::string& name, const std::string& text) const;
  std::string Read(const std::string& name) const;  // empty when missing
};

}  // namespace pki::test

#endif
