/*
 * Reads and writes whole files inside the ScratchDir's folder by name, each call opening the path
 * built by File in binary mode so the bytes pass through unchanged.
 */
#include "tests/support/scratch_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace pki::test {

// An existing file is truncated.
void ScratchDir::Write(const std::string& name, const std::vector<unsigned char>& bytes) const {
  std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void ScratchDir::Write(const std::string& name, const std::string& text) const {
  std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ScratchDir::Read(const std::string& name) const {
  std::ifstream in(File(name), std::ios::binary);
  // A missing file leaves the stream failed, so the iterator range is empty and the result is an
  // empty string.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace pki::test
