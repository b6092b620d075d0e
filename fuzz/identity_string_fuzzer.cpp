// libFuzzer target for identity strings.
//
// The input is a line and a sequence of edits, one per further input line:
// its first byte picks the edit and the rest is its text. Whatever the
// input, nothing may crash, and a filter that was just set must read back
// unchanged, from the parser and, when the line holds no other filter
// section, from the line parsed again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "pki/identity_string.h"

namespace {

struct ParserDeleter {
  void operator()(IIdentityStringParser* parser) const { PKI_FreeIdentityStringParser(parser); }
};
using ParserPtr = std::unique_ptr<IIdentityStringParser, ParserDeleter>;

[[noreturn]] void Fail(const char* what, const std::string& filter, const char* line) {
  std::fprintf(stderr, "identity_string_fuzz: %s (filter \"%s\", line \"%s\")\n", what, filter.c_str(), line);
  std::abort();
}

size_t Occurrences(std::string_view text, std::string_view word) {
  size_t count = 0;
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

// Reads every result, so that each reader runs over the edited state.
void ReadAll(IIdentityStringParser& parser) {
  parser.GetCertMode();
  parser.GetCertLabel();
  parser.GetCertLabelText();
  parser.GetFilter();
  parser.GetSelectedLabel();
  parser.GetCertDisplayName();
  if (std::strlen(parser.GetIdentityString()) > (1u << 20)) Fail("line grew without bound", "", "");
}

void CheckFilter(IIdentityStringParser& parser, const std::string& filter) {
  const char* line = parser.GetIdentityString();
  const char* held = parser.GetFilter();
  if (filter.empty() ? held != nullptr : (held == nullptr || filter != held)) Fail("filter changed", filter, line);
  if (Occurrences(line, "FILTER") != 1) return;
  ParserPtr again(PKI_GetIdentityStringParser());
  again->Parse(line);
  const char* read = again->GetFilter();
  if (filter.empty() ? read != nullptr : (read == nullptr || filter != read)) {
    Fail("filter reads back changed", filter, line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  ParserPtr parser(PKI_GetIdentityStringParser());
  if (parser == nullptr) return 0;

  size_t begin = 0;
  size_t end = input.find('\n');
  // A line with a zero byte ends there, as it would for a host.
  parser->Parse(input.substr(0, end).c_str());
  ReadAll(*parser);
  int edits = 0;
  while (end != std::string::npos && ++edits <= 64) {
    begin = end + 1;
    end = input.find('\n', begin);
    const std::string piece = input.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (piece.empty()) continue;
    const std::string text(piece.c_str() + 1);  // up to a zero byte
    uint32_t position = 0;
    switch (piece[0]) {
      case 'F':
        if (parser->SetFilter(text.c_str(), &position) == 0) {
          CheckFilter(*parser, text);
        } else if (position > text.size()) {
          Fail("refusal points past the filter", text, parser->GetIdentityString());
        }
        break;
      case 'f': parser->SetFilter(nullptr, &position); break;
      case 'L': parser->SetCertLabel(text.c_str()); break;
      case 'l': parser->SetCertLabel(nullptr); break;
      case 'M': parser->SetCertMode(text.empty() ? 0 : static_cast<int32_t>(static_cast<signed char>(text[0]))); break;
      case 'P': parser->Parse(text.c_str()); break;
      case 'R': {
        // The edited line, parsed again.
        const std::string line = parser->GetIdentityString();
        parser->Parse(line.c_str());
        break;
      }
      default: parser->ValidateFilter(text.c_str(), &position); break;
    }
    ReadAll(*parser);
  }
  return 0;
}
