/*
 * Helpers for the pkitool commands: bounded whole-file reads from a path or standard input,
 * replacing writes through a temporary file and a rename, certificates taken from PEM or DER
 * files, Base64 encoding, JSON string quoting and log callbacks for the library. ReadCertificates
 * reads through ReadWholeFile and decodes each PEM block with a local Base64 decoder. That decoder
 * uses the same alphabet as Base64Encode, and a block is kept only when NVX::Cert parses it.
 * LogLines gathers log lines under a mutex, and its static callback finds the object through the
 * integer that Context returns.
 */
#include "tool_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "log_words.h"
#include "nvx/cert.h"
#include "pki/installer/nvxmsi.h"
#include "pki/providers.h"

namespace pkitool::support {

namespace {

// ReadCertificates looks only for these certificate markers, so other PEM blocks, such as keys,
// are passed over.
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
// Larger inputs are no certificate files.
constexpr size_t kMaxCertificateFileSize = 16 * 1024 * 1024;
// Each symbol's index is its 6-bit value. The encoder and SymbolValue share this table.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The NUL check is needed because strchr also finds the string's terminator, which would give
// value 64.
int SymbolValue(char c) {
  const char* at = std::strchr(kAlphabet, c);
  return c != '\0' && at != nullptr ? static_cast<int>(at - kAlphabet) : -1;
}

// The Base64 body of one PEM block; white space is skipped, "=" ends it.
bool DecodePemBody(std::string_view body, Der& out) {
  out.clear();
  // Symbols are shifted in 6 bits at a time, and a byte is emitted whenever 8 bits are waiting.
  // For "TWE=", T=19 and W=22 give 12 bits and the byte 0x4D; E=4 brings 10 bits, the byte 0x61
  // and 2 bits left over, which are dropped. Bits beyond 32 shift out, and only the low ones are
  // ever read.
  uint32_t accumulator = 0;
  int bits = 0;
  bool padded = false;
  for (char c : body) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      padded = true;
      continue;
    }
    const int value = SymbolValue(c);
    // A character outside the alphabet, or any symbol after "=", refuses the whole block.
    if (value < 0 || padded) return false;
    accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((accumulator >> bits) & 0xFF));
    }
  }
  return !out.empty();
}

bool IsCertificate(const Der& der) {
  // NVX::Cert takes a 32-bit length, so a larger buffer is refused before it is built.
  if (der.empty() || der.size() > UINT32_MAX) return false;
  const NVX::Cert cert(der.data(), static_cast<uint32_t>(der.size()));
  return cert.GetX509() != nullptr;
}

}  // namespace

// Reads in 64 KiB chunks until the stream fails. A short final read is appended before the loop
// ends, because gcount still counts it. Afterwards, bad() tells a real read error apart from the
// end of the input.
bool ReadWholeFile(const std::string& path, std::string& contents, std::string& error, size_t limit) {
  std::ifstream file;
  if (path != "-") {
    file.open(path, std::ios::binary);
    if (!file) {
      error = path + ": " + std::strerror(errno);
      return false;
    }
  }
  std::istream& in = path == "-" ? std::cin : file;
  const std::string name = path == "-" ? "standard input" : path;
  contents.clear();
  char chunk[65536];
  for (;;) {
    in.read(chunk, sizeof chunk);
    const auto got = static_cast<size_t>(in.gcount());
    // Compares against the remaining room, not contents.size() + got, so the default limit of
    // SIZE_MAX cannot overflow. contents never exceeds limit, so the subtraction cannot wrap
    // either.
    if (got > limit - contents.size()) {
      // On overflow the partial contents are discarded, so the caller never sees a truncated file.
      contents.clear();
      error = name + ": more than " + std::to_string(limit) + " bytes";
      return false;
    }
    contents.append(chunk, got);
    if (!in) break;
  }
  if (in.bad()) {
    error = name + ": read error";
    return false;
  }
  return true;
}

bool WriteWholeFile(const std::string& path, const unsigned char* data, size_t length, unsigned mode,
                    std::string& error) {
  if (path == "-") {
    if (std::fwrite(data, 1, length, stdout) != length || std::fflush(stdout) != 0) {
      error = "standard output: " + std::string(std::strerror(errno));
      return false;
    }
    return true;
  }
  struct stat existing {};
  // A file that already exists keeps all its permission bits, including setuid, setgid and sticky,
  // in place of `mode`.
  if (stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
  // The temporary lives in the same directory, so the rename stays on one filesystem. mkstemp
  // replaces the Xs in place, which needs a writable, NUL-terminated buffer.
  const std::string temporary = path + ".tmp-XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  // mkstemp creates the file readable and writable by the owner only, so the chosen mode is set
  // before any data is written.
  fchmod(fd, static_cast<mode_t>(mode));
  size_t written = 0;
  // Partial writes are continued and EINTR is retried. Any other error, or a write of zero bytes,
  // stops with written < length.
  while (written < length) {
    const ssize_t n = write(fd, data + written, length - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  const bool ok = written == length && fsync(fd) == 0;
  // errno is saved before close can change it. The message shows the write or fsync error, or the
  // rename's error when the data was written.
  const int savedErrno = errno;
  close(fd);
  if (!ok || rename(name.data(), path.c_str()) != 0) {
    error = path + ": " + std::strerror(ok ? errno : savedErrno);
    // On every failure the temporary is removed and the target is left as it was.
    unlink(name.data());
    return false;
  }
  return true;
}

bool ReadCertificates(const std::string& path, std::vector<Der>& certificates, std::string& error) {
  std::string contents;
  if (!ReadWholeFile(path, contents, error, kMaxCertificateFileSize)) return false;
  const size_t before = certificates.size();
  size_t at = contents.find(kBegin);
  if (at == std::string::npos) {
    Der der(contents.begin(), contents.end());
    if (!IsCertificate(der)) {
      error = path + (contents.find("-----BEGIN ") != std::string::npos ? ": no certificate in the PEM file"
                                                                       : ": not a PEM or DER certificate");
      return false;
    }
    certificates.push_back(std::move(der));
    return true;
  }
  int index = 0;
  while (at != std::string::npos) {
    ++index;
    const size_t bodyStart = at + kBegin.size();
    const size_t end = contents.find(kEnd, bodyStart);
    Der der;
    if (end == std::string::npos || !DecodePemBody(std::string_view(contents).substr(bodyStart, end - bodyStart), der) ||
        !IsCertificate(der)) {
      certificates.resize(before);
      const auto line = 1 + std::count(contents.begin(), contents.begin() + static_cast<std::ptrdiff_t>(at), '\n');
      error = path + ": PEM certificate " + std::to_string(index) + " (line " + std::to_string(line) +
              ") does not decode; nothing was taken from the file";
      return false;
    }
    certificates.push_back(std::move(der));
    // The next search starts after this block's END marker.
    at = contents.find(kBegin, end + kEnd.size());
  }
  return true;
}

std::string UserSettingsFolder() {
  const std::string home = pki::installer::InstallerHelper().GetUserDirectory();
  // ".pki" is appended directly, with no separator added; an unknown user directory gives an empty
  // string.
  return home.empty() ? std::string() : home + ".pki";
}

// Every 3 bytes become 4 symbols. A missing byte counts as zero, and its symbol becomes "=": "Ma"
// (0x4D 0x61) gives "TWE=". The reserve is the exact output length.
std::string Base64Encode(const unsigned char* data, size_t length) {
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  for (size_t i = 0; i < length; i += 3) {
    const uint32_t chunk = (uint32_t{data[i]} << 16) | (i + 1 < length ? uint32_t{data[i + 1]} << 8 : 0) |
                           (i + 2 < length ? uint32_t{data[i + 2]} : 0);
    out.push_back(kAlphabet[(chunk >> 18) & 63]);
    out.push_back(kAlphabet[(chunk >> 12) & 63]);
    out.push_back(i + 1 < length ? kAlphabet[(chunk >> 6) & 63] : '=');
    out.push_back(i + 2 < length ? kAlphabet[chunk & 63] : '=');
  }
  return out;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

void PrintLogLine(const char* line, uint64_t) {
  if (line != nullptr) std::fprintf(stderr, "%s\n", WithErrorWords(line).c_str());
}

// The context is the object's address, as Context produced it. Error words are added before the
// lock is taken. Echoing and appending under one lock keeps lines from several threads whole, and
// in the same order on the stream and in lines_.
void LogLines::Callback(const char* line, uint64_t context) {
  auto* self = reinterpret_cast<LogLines*>(static_cast<uintptr_t>(context));
  if (self == nullptr || line == nullptr) return;
  std::string shown = WithErrorWords(line);
  std::lock_guard<std::mutex> lock(self->mutex_);
  if (self->echo_) {
    std::fprintf(self->stream_, "%s\n", shown.c_str());
    std::fflush(self->stream_);
  }
  self->lines_.push_back(std::move(shown));
}

const char* StoreWord(uint32_t providerType) {
  switch (providerType) {
    case PKI_PROVIDER_SYSTEM: return "system store";
    case PKI_PROVIDER_OWN: return "own store";
    case PKI_PROVIDER_PKCS11: return "token store";
    case PKI_PROVIDER_ALTERNATE: return "alternate store";
    default: return "unknown store";
  }
}

// Returns a copy taken under the lock, so callbacks may keep arriving while the caller reads it.
std::vector<std::string> LogLines::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

// At most 10 digits, summed in 64 bits, so "4294967296" is caught by the bound check instead of
// wrapping. Signs and spaces are refused, and leading zeros are allowed ("007" gives 7). On
// failure `value` is left unchanged.
bool ParseNumber(const std::string& text, uint32_t& value) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  if (number > UINT32_MAX) return false;
  value = static_cast<uint32_t>(number);
  return true;
}

}  // namespace pkitool::support
