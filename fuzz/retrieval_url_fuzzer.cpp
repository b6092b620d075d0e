// libFuzzer target: retrieval URL parsing and percent-decoding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pki/retrieval/url_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  pki::RemoteUrl url;
  const bool accepted = pki::ParseUrl(text.c_str(), &url);
  if (accepted) {
    // Parts never hold more than the input did.
    if (url.host.size() > size) __builtin_trap();
    if (url.path && url.path->size() > size) __builtin_trap();
    // An accepted URL holds printable ASCII only (as far as the parser reads
    // it: up to the first NUL).
    for (const char* p = text.c_str(); *p != '\0'; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c < 0x20 || c >= 0x7F) __builtin_trap();
    }
  }
  pki::IsLdapUrl(text.c_str());
  std::string copy = text;
  pki::UrlUnescape(copy);
  if (copy.size() > text.size()) __builtin_trap();
  return 0;
}
