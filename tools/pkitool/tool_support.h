// Pieces shared by pkitool verify and pkitool sign: whole-file reading,
// certificates from PEM or DER files, the user's settings folder, Base64
// and JSON texts, and the library's log lines.
#ifndef PKITOOL_TOOL_SUPPORT_H
#define PKITOOL_TOOL_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pkitool::support {

using Der = std::vector<unsigned char>;

// The whole file ("-": standard input). False, with the reason in `error`,
// when it cannot be read or holds more than `limit` bytes (a device or a
// pipe that never ends is read only that far).
bool ReadWholeFile(const std::string& path, std::string& contents, std::string& error,
                   size_t limit = std::numeric_limits<size_t>::max());

// Replaces `path` with the bytes ("-": writes them to standard output): a
// temporary file beside it, fsync, then a rename, so that a failed write
// leaves the old file as it was. A new file gets `mode`, a replaced one
// keeps its own.
bool WriteWholeFile(const std::string& path, const unsigned char* data, size_t length, unsigned mode,
                    std::string& error);

// Every certificate of a file, as DER and in file order: each
// "-----BEGIN CERTIFICATE-----" block of a PEM file, or the file itself when
// it holds no PEM block (DER). Each one must decode as an X.509 certificate.
// False, with the reason in `error`, when the file cannot be read, holds no
// certificate, or one of them does not decode.
bool ReadCertificates(const std::string& path, std::vector<Der>& certificates, std::string& error);

// The user's settings folder as the library's InitializeUserStoreManager
// resolves it: the user's folder with ".pki" appended.
std::string UserSettingsFolder();

std::string Base64Encode(const unsigned char* data, size_t length);

// The text as a JSON string, quotes included.
std::string JsonString(std::string_view text);

// A log callback that prints each line of the library to standard error as
// pkitool shows them (error numbers put into words).
void PrintLogLine(const char* line, uint64_t context);

// Collects the lines that the library hands to its log callback, as pkitool
// shows them (error numbers put into words), and prints them as they come
// when asked to. The callback may run on the library's worker threads.
class LogLines {
 public:
  // `echo`: print each line to `stream` as it arrives.
  LogLines(bool echo, FILE* stream) : echo_(echo), stream_(stream) {}
  static void Callback(const char* line, uint64_t context);
  uint64_t Context() { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)); }
  std::vector<std::string> Lines() const;

 private:
  bool echo_;
  FILE* stream_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The name pkitool gives the store of a provider type code (PkiProviderType):
// "system store", "own store", "token store" or "alternate store"; "unknown
// store" for any other code. The library's own display names are not shown.
const char* StoreWord(uint32_t providerType);

// Parses a whole unsigned decimal number that fits in 32 bits.
bool ParseNumber(const std::string& text, uint32_t& value);

}  // namespace pkitool::support

#endif
