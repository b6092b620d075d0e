// A fresh temporary folder for one test, removed with everything in it.
#ifndef PKI_TESTS_SUPPORT_SCRATCH_DIR_H
#define PKI_TESTS_SUPPORT_SCRATCH_DIR_H

#include <string>
#include <vector>

namespace pki::test {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::vector<unsigned char>& bytes) const;
  void Write(const std::string& name, const std::string& text) const;
  std::string Read(const std::string& name) const;  // empty when missing

 private:
  std::string path_;
};

}  // namespace pki::test

#endif
