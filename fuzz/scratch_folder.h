// A folder of the fuzz targets' own, in memory (/dev/shm) where the machine
// has it, removed with the object.
#ifndef PKI_FUZZ_SCRATCH_FOLDER_H
#define PKI_FUZZ_SCRATCH_FOLDER_H

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace pki::fuzz {

class ScratchFolder {
 public:
  explicit ScratchFolder(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (tmp != nullptr ? tmp : "/tmp");
    path_ = base + "/" + name + ".XXXXXX";
    if (mkdtemp(path_.data()) == nullptr) {
      std::perror(path_.c_str());
      std::abort();
    }
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return path_; }

  // Writes `size` bytes as the file `name` of the folder (replacing it) and
  // returns its path.
  std::string Write(const std::string& name, const void* data, size_t size) const {
    const std::string file = path_ + "/" + name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) {
      std::perror(file.c_str());
      std::abort();
    }
    return file;
  }

  // Removes every file of the folder.
  void Empty() const {
    for (const auto& entry : std::filesystem::directory_iterator(path_)) std::filesystem::remove(entry.path());
  }

 private:
  std::string path_;
};

}  // namespace pki::fuzz

#endif
