/*
 * Implements reading and writing of pki_config records on top of ConfigDocument. Readers parse a
 * file or a text, turn the document into a PkiConfig with DocumentToConfig and report the first
 * syntax error as a line and a column. Writers apply a record to a parsed document inside
 * EditConfigFile, which holds ConfigLock from the read until the atomic replace. Functions that
 * hand something out clear their out arguments first, and the reading and writing functions catch
 * exceptions and return a status instead.
 */
#include "pki/config/config_api.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <system_error>

#include "pki/config/config_document.h"
#include "pki/config/config_file.h"
#include "pki/config/engine_settings.h"
#include "pki/config/settings.h"
#include "pki/platform/replace_file.h"

namespace pki::config {

namespace {

// Always hands the record out, even with a syntax error, and only sets line and column when an
// error exists, so the caller must already have zeroed them. A line "LdapTimeout" without "=" has
// its error at position 11 (the content's length), so *column becomes 12.
uint32_t ReadDocument(const ConfigDocument& document, PkiConfig** config, uint32_t* line, uint32_t* column,
                      std::vector<std::string>* notes) {
  ConfigPtr record = DocumentToConfig(document);
  // Assigns rather than appends, so any note already in *notes is replaced; the notes cover both
  // the public keys and the engine keys.
  if (notes != nullptr) {
    *notes = OutOfRangeNotes(document, kConfigDefaults.data(), kConfigDefaults.size());
    const std::vector<std::string> engine = OutOfRangeNotes(document, kEngineKeys.data(), kEngineKeys.size());
    notes->insert(notes->end(), engine.begin(), engine.end());
  }
  uint32_t status = PKI_STATUS_OK;
  if (const auto error = document.FirstError()) {
    *line = error->line;
    *column = static_cast<uint32_t>(error->position + 1);
    status = PKI_STATUS_CONFIG_SYNTAX;
  }
  *config = record.release();
  return status;
}

// Clears every out pointer that is given before reporting whether any is null, so even a refused
// call leaves no stale record or numbers behind.
bool BadOutArguments(PkiConfig** config, uint32_t* line, uint32_t* column) {
  if (config != nullptr) *config = nullptr;
  if (line != nullptr) *line = 0;
  if (column != nullptr) *column = 0;
  return config == nullptr || line == nullptr || column == nullptr;
}

}  // namespace

uint32_t ReadConfig(PkiConfig** config, const char* folder, uint32_t* line, uint32_t* column) noexcept {
  std::vector<std::string> notes;
  return ReadConfigNoting(config, folder, nullptr, line, column, notes);
}

uint32_t ReadConfigNoting(PkiConfig** config, const char* folder, const char* text, uint32_t* line,
                          uint32_t* column, std::vector<std::string>& notes) noexcept {
  if (BadOutArguments(config, line, column)) return PKI_STATUS_INVALID_ARGUMENT;
  try {
    notes.clear();
    if (text != nullptr) return ReadDocument(ConfigDocument::Parse(text), config, line, column, &notes);
    std::string fileText;
    std::string problem;
    const std::string path = ConfigFilePath(folder);
    // An empty path (no answer for the folder) is read as a missing file, which yields the
    // defaults with status OK and no note.
    const FileRead read = path.empty() ? FileRead::kMissing : ReadWholeFile(path, fileText, &problem);
    if (read == FileRead::kUnreadable || read == FileRead::kUntrusted) {
      // The defaults go out with the error, so that a caller that goes on
      // regardless loads nothing the file names.
      notes.push_back("Configuration file \"" + path + "\" " +
                      (read == FileRead::kUntrusted ? "refused: " : "cannot be read: ") + problem);
      // Passes null notes so that the reason just pushed is not overwritten by ReadDocument's
      // assignment.
      ReadDocument(ConfigDocument(), config, line, column, nullptr);
      return PKI_STATUS_FILE_NOT_OPENED;
    }
    return ReadDocument(ConfigDocument::Parse(fileText), config, line, column, &notes);
  } catch (const std::exception&) {
    // ReadDocument releases the record only as its last step, so after any exception *config stays
    // null, as BadOutArguments left it.
    return PKI_STATUS_OUT_OF_MEMORY;
  }
}

uint32_t ReadConfigString(PkiConfig** config, const char* text, uint32_t* line, uint32_t* column) noexcept {
  if (BadOutArguments(config, line, column)) return PKI_STATUS_INVALID_ARGUMENT;
  try {
    return ReadDocument(ConfigDocument::Parse(text == nullptr ? "" : text), config, line, column, nullptr);
  } catch (const std::exception&) {
    return PKI_STATUS_OUT_OF_MEMORY;
  }
}

uint32_t EditConfigFile(const char* folder, const std::function<void(ConfigDocument&)>& edit) noexcept {
  try {
    const std::string path = ConfigFilePath(folder);
    if (path.empty()) return PKI_STATUS_CONFIG_NOT_WRITABLE;

    // A failure here shows up when the lock or the file cannot be created.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);

    // Writers exclude each other from reading to replacing, or the edits of
    // all but one of them would be lost.
    const ConfigLock lock(path);
    if (!lock.Held()) return PKI_STATUS_CONFIG_NOT_WRITABLE;
    // Runs only once the lock is held, so no other writer's replacement is in progress.
    platform::RemoveEarlierTemporaries(platform::ReplaceTarget(path));
    std::string text;
    switch (ReadWholeFile(path, text)) {
      case FileRead::kRead:
      case FileRead::kMissing:
      // Another user's or a loosely kept file is not trusted for its
      // settings, but writing it keeps its owner and mode as they are.
      case FileRead::kUntrusted:
        break;
      case FileRead::kUnreadable:
        // Rewriting a file we cannot read would throw its contents away.
        return PKI_STATUS_CONFIG_NOT_WRITABLE;
    }
    ConfigDocument document = ConfigDocument::Parse(text);
    edit(document);
    // Exceptions thrown by the edit callback also land in the handlers below: bad_alloc as 37,
    // anything else as 7, with the file left unreplaced.
    if (!ReplaceFileAtomically(path, document.Serialize("\r\n"))) return PKI_STATUS_CONFIG_NOT_WRITABLE;
    return PKI_STATUS_OK;
  } catch (const std::bad_alloc&) {
    return PKI_STATUS_OUT_OF_MEMORY;
  } catch (const std::exception&) {
    return PKI_STATUS_CONFIG_NOT_WRITABLE;
  }
}

uint32_t WriteConfig(const PkiConfig* config, const char* folder) noexcept {
  if (config == nullptr || !IsWritableRecord(*config)) return PKI_STATUS_INVALID_ARGUMENT;
  return EditConfigFile(folder, [config](ConfigDocument& document) { ApplyConfig(*config, document); });
}

uint32_t WriteConfigString(const PkiConfig* config, char** text) noexcept {
  if (text != nullptr) *text = nullptr;
  if (config == nullptr || text == nullptr || !IsWritableRecord(*config)) return PKI_STATUS_INVALID_ARGUMENT;
  try {
    ConfigDocument document;
    ApplyConfig(*config, document);
    const std::string joined = document.Serialize("\n");
    // An empty document still yields a one-byte buffer holding only the terminating zero; malloc
    // pairs with the std::free in FreeConfigString.
    char* out = static_cast<char*>(std::malloc(joined.size() + 1));
    if (out == nullptr) return PKI_STATUS_OUT_OF_MEMORY;
    std::memcpy(out, joined.c_str(), joined.size() + 1);
    *text = out;
    return PKI_STATUS_OK;
  } catch (const std::exception&) {
    return PKI_STATUS_OUT_OF_MEMORY;
  }
}

void FreeConfig(PkiConfig* config) noexcept { FreeConfigRecord(config); }

void FreeConfigString(char* text) noexcept { std::free(text); }

}  // namespace pki::config
